// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/locale.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/world.h"

namespace platform {
namespace {

// Works out the user's Windows language id. UserLangId tries the world setting first, then the
// locale environment variables, whose POSIX names LangIdFromPosixLocale looks up in two tables. US
// English, 0x0409, is the fallback. Nothing is cached, so a changed setting shows at the next
// query, and the public functions agree because they share this one path.
struct Language {
    const char* code;
    WORD primary;
};

// ISO 639-1 codes and their Windows primary language ids.
constexpr Language kLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0a}, {"fi", 0x0b}, {"fr", 0x0c}, {"he", 0x0d}, {"hu", 0x0e},
    {"is", 0x0f}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14},
    {"nn", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1a}, {"sk", 0x1b},
    {"sq", 0x1c}, {"sv", 0x1d}, {"th", 0x1e}, {"tr", 0x1f}, {"ur", 0x20}, {"id", 0x21}, {"uk", 0x22},
    {"be", 0x23}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"fa", 0x29}, {"vi", 0x2a},
    {"hy", 0x2b}, {"eu", 0x2d}, {"mk", 0x2f}, {"af", 0x36}, {"ka", 0x37}, {"hi", 0x39}, {"ms", 0x3e},
    {"kk", 0x3f}, {"sw", 0x41}, {"bn", 0x45}, {"ta", 0x49}, {"gl", 0x56},
};

// The id is a whole LANGID, with the sublanguage above the low ten bits: 0x0807 is sublanguage 2
// of primary language 7.
struct Territory {
    const char* locale;  // language_TERRITORY
    WORD id;
};

// Territories whose sublanguage is not SUBLANG_DEFAULT (1), and a few common defaults.
constexpr Territory kTerritories[] = {
    {"de_CH", 0x0807}, {"de_AT", 0x0c07}, {"de_LU", 0x1007}, {"de_LI", 0x1407},
    {"en_GB", 0x0809}, {"en_AU", 0x0c09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809},
    {"en_ZA", 0x1c09}, {"en_IN", 0x4009}, {"en_SG", 0x4809},
    {"es_ES", 0x0c0a}, {"es_MX", 0x080a}, {"es_GT", 0x100a}, {"es_CR", 0x140a}, {"es_PA", 0x180a},
    {"es_DO", 0x1c0a}, {"es_VE", 0x200a}, {"es_CO", 0x240a}, {"es_PE", 0x280a}, {"es_AR", 0x2c0a},
    {"es_EC", 0x300a}, {"es_CL", 0x340a}, {"es_UY", 0x380a}, {"es_PY", 0x3c0a}, {"es_BO", 0x400a},
    {"es_US", 0x540a},
    {"fr_BE", 0x080c}, {"fr_CA", 0x0c0c}, {"fr_CH", 0x100c}, {"fr_LU", 0x140c},
    {"it_CH", 0x0810}, {"nl_BE", 0x0813}, {"nn_NO", 0x0814}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816},
    {"sv_FI", 0x081d}, {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0c04}, {"zh_SG", 0x1004},
    {"zh_MO", 0x1404}, {"ru_MD", 0x0819}, {"ar_IQ", 0x0801}, {"ar_EG", 0x0c01},
};

}  // namespace

// Returns 0 for a language in neither table and leaves the choice of a fallback to the caller.
// Matching is case-sensitive.
LANGID LangIdFromPosixLocale(const char* name) {
    if (name == nullptr || *name == '\0' || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0 ||
        std::strncmp(name, "C.", 2) == 0) {
        return 0x0409;
    }
    // language[_territory][.codeset][@modifier]
    std::string text(name);
    // "de_CH.UTF-8" becomes "de_CH". Without a codeset or modifier the search gives npos and the
    // whole name is kept.
    text = text.substr(0, text.find_first_of(".@"));
    const std::string language = text.substr(0, text.find('_'));
    // Must run before the language table: "de_CH" gives 0x0807 here, while its bare "de" would
    // give 0x0407.
    for (const Territory& t : kTerritories) {
        if (text == t.locale) return t.id;
    }
    for (const Language& l : kLanguages) {
        // Reached by names such as "fr_FR" that have no territory entry: primary 0x0c with
        // sublanguage 1 gives 0x040c.
        if (language == l.code) return LANGID(MAKELANGID(l.primary, SUBLANG_DEFAULT));
    }
    return 0;
}

namespace {

LANGID UserLangId() {
    // An absent setting, zero or a value that does not fit in 16 bits falls through to the
    // environment.
    const long long configured = world::Number("ui_langid", -1);
    if (configured > 0 && configured <= 0xFFFF) return LANGID(configured);
    // This is the POSIX order of precedence. The first variable that is not empty decides, even if
    // its language is unknown; later ones are then not tried.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            const LANGID id = LangIdFromPosixLocale(value);
            // An unknown language reads as the system default, as an unsupported one on Windows.
            return id != 0 ? id : LANGID(0x0409);
        }
    }
    return 0x0409;
}

}  // namespace
}  // namespace platform

LANGID GetUserDefaultLangID(void) { return platform::UserLangId(); }

LANGID GetUserDefaultUILanguage(void) { return platform::UserLangId(); }

// The sort id goes above the low 16 bits and SORT_DEFAULT is 0, so the LCID has the same number as
// the language id.
LCID GetUserDefaultLCID(void) { return MAKELCID(GetUserDefaultLangID(), SORT_DEFAULT); }
