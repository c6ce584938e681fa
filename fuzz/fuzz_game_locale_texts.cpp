// The texts the setup reads from an installed game and from install media: a configuration
// file's locale line, a product locale file, and a media settings file's install version.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrapper/install_media.h"
#include "bootstrapper/installed_game_locale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string locale;
    Bootstrapper::FindLocaleInConfigText(text.c_str(), text.size(), locale);
    const std::string candidate = Bootstrapper::ProductLocaleCandidate(data, size);
    Bootstrapper::MatchKnownLocale(Bootstrapper::kPyxLocales, candidate, locale);
    std::string version;
    Bootstrapper::FindMajorInstallVersion(text, version);
    return 0;
}
