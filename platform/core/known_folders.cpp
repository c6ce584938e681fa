// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/core/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/core/errno_map.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace platform {
namespace {

constexpr size_t kMaxComputerName = 15;  // MAX_COMPUTERNAME_LENGTH

// Accepts only what can be a single Windows folder name. Separators and ".." are refused because
// UserName's result is pasted into C:\Users\<user>, where they would change which folder the path
// names.
bool UsableName(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name) {
        if (c < 0x20 || std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos) return false;
    }
    // An unpaired surrogate has no valid UTF-8 form.
    return !HasUnpairedSurrogate(name);
}

}  // namespace

std::u16string UserName() {
    std::string name = world::Value("user_name");
    // $USER is read only when the setting is empty. A setting that is present but unusable, such
    // as "a/b", gives "User" and does not fall back to $USER.
    if (name.empty()) {
        const char* user = std::getenv("USER");
        if (user) name = user;
    }
    std::u16string wide = Utf8ToWide(name);
    return UsableName(wide) ? wide : u"User";
}

std::u16string ComputerName() {
    std::string name = world::Value("computer_name");
    if (name.empty()) {
        // Zero-filled, with one byte held back from gethostname, so the text is terminated even if
        // a long name is cut without a terminator.
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) name = host;
        const size_t dot = name.find('.');
        // Keeps the first label of a full host name: "pc7.example.org" becomes "pc7". A configured
        // name is not cut at its dots.
        if (dot != std::string::npos) name.erase(dot);
    }
    std::u16string wide = Utf8ToWide(name);
    // Also catches the empty name left when gethostname fails.
    if (!UsableName(wide)) wide = u"THALGRIM";
    // A long name is shortened, not refused: of 20 characters the first 15 stay.
    if (wide.size() > kMaxComputerName) wide.resize(kMaxComputerName);
    for (char16_t& c : wide) c = ToUpper(c);
    return wide;
}

std::u16string KnownFolderPath(KnownFolder folder) {
    const std::u16string user = u"C:\\Users\\" + UserName();
    switch (folder) {
    case KnownFolder::Windows: return u"C:\\Windows";
    case KnownFolder::System: return u"C:\\Windows\\System32";
    case KnownFolder::ProgramData: return u"C:\\ProgramData";
    case KnownFolder::ProgramFiles: return u"C:\\Program Files (x86)";
    case KnownFolder::UserProfile: return user;
    case KnownFolder::RoamingAppData: return user + u"\\AppData\\Roaming";
    case KnownFolder::LocalAppData: return user + u"\\AppData\\Local";
    case KnownFolder::Temp: return user + u"\\AppData\\Local\\Temp";
    case KnownFolder::Documents: return user + u"\\Documents";
    case KnownFolder::Desktop: return user + u"\\Desktop";
    case KnownFolder::PublicProfile: return u"C:\\Users\\Public";
    case KnownFolder::PublicDesktop: return u"C:\\Users\\Public\\Desktop";
    case KnownFolder::PublicDocuments: return u"C:\\Users\\Public\\Documents";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new folder is not handled.
    return u"C:\\";
}

bool CreateFolderTree(std::u16string_view windowsPath) {
    std::string native;
    if (!WindowsToNative(windowsPath, native)) return false;
    // Creates each prefix that ends before a '/' or at the end of the path: "/w/c/Users" makes
    // "/w", "/w/c" and "/w/c/Users". Starting at 1 avoids an empty prefix for the leading slash.
    for (size_t i = 1; i <= native.size(); ++i) {
        if (i != native.size() && native[i] != '/') continue;
        const std::string partial = native.substr(0, i);
        // EEXIST is no failure, as the parents usually exist and another process may create one
        // meanwhile. It is also what a plain file of that name gives: in the middle of the path
        // the next mkdir then fails with ENOTDIR, at the end the check below finds it.
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            SetLastErrorFromErrno(errno);
            // Parents created so far stay in place.
            return false;
        }
    }
    struct stat info;
    if (::stat(native.c_str(), &info) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // stat follows symbolic links, so a link to a directory is accepted.
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    return true;
}

bool EnsureKnownFolder(KnownFolder folder) { return CreateFolderTree(KnownFolderPath(folder)); }

}  // namespace platform
