/*
 * Gives the program its folder paths, its administrator check and its command-line splitting. Both
 * SHGetFolderPath forms go through FolderPath, which maps the CSIDL to a known folder, makes sure
 * of the folder unless told not to, and limits the length. CommandLineToArgvW has Split build the
 * arguments as strings and then packs them into one LocalAlloc block.
 */
#include "platform/shell32/shell32.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/known_folders.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"
#include "platform/kernel32/ansi.h"
#include "platform/kernel32/localmem.h"
#include "platform/kernel32/module.h"
#include "platform/advapi32/security.h"
#include "platform/kernel32/path.h"

namespace {

using platform::KnownFolder;

// Several ids share one folder, such as both Program Files ids. An unlisted id returns false and
// leaves `folder` unset, so callers must test the result first.
bool FolderFor(int csidl, KnownFolder& folder) {
    switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: folder = KnownFolder::Desktop; return true;
    case CSIDL_PERSONAL: folder = KnownFolder::Documents; return true;
    case CSIDL_COMMON_DESKTOPDIRECTORY: folder = KnownFolder::PublicDesktop; return true;
    case CSIDL_COMMON_DOCUMENTS: folder = KnownFolder::PublicDocuments; return true;
    case CSIDL_APPDATA: folder = KnownFolder::RoamingAppData; return true;
    case CSIDL_LOCAL_APPDATA: folder = KnownFolder::LocalAppData; return true;
    case CSIDL_COMMON_APPDATA: folder = KnownFolder::ProgramData; return true;
    case CSIDL_WINDOWS: folder = KnownFolder::Windows; return true;
    case CSIDL_SYSTEM: folder = KnownFolder::System; return true;
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86: folder = KnownFolder::ProgramFiles; return true;
    case CSIDL_PROFILE: folder = KnownFolder::UserProfile; return true;
    default: return false;
    }
}

HRESULT FolderPath(int nFolder, std::u16string& path) {
    KnownFolder folder;
    // The flag bits share the integer with the id and must go before the lookup: 0x401A is looked
    // up as 0x1A.
    if (!FolderFor(nFolder & ~CSIDL_FLAG_MASK, folder)) return E_INVALIDARG;
    if (!(nFolder & CSIDL_FLAG_DONT_VERIFY) && !platform::EnsureKnownFolder(folder)) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    path = platform::KnownFolderPath(folder);
    // Callers pass buffers of MAX_PATH characters, so 259 is the longest path that fits with its
    // terminator.
    if (path.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    return S_OK;
}

bool Blank(char16_t c) { return c == u' ' || c == u'\t'; }

// Splits by the Windows quoting rules. The program name comes first and has simpler rules:
// backslashes are plain characters, and a name that opens with a quote runs to the next one.
std::vector<std::u16string> Split(const char16_t* p) {
    std::vector<std::u16string> args;
    std::u16string program;
    if (*p == u'"') {
        ++p;
        while (*p && *p != u'"') program += *p++;
        if (*p == u'"') ++p;
    } else {
        while (*p && !Blank(*p)) program += *p++;
    }
    args.push_back(program);
    for (;;) {
        while (Blank(*p)) ++p;
        if (!*p) break;
        std::u16string arg;
        bool quoted = false;
        // Blanks end an argument only outside quotes, and an unclosed quote runs to the end of the
        // line. A bare "" still adds an empty argument.
        while (*p && (quoted || !Blank(*p))) {
            if (*p == u'\\') {
                // A run of backslashes means something special only before a quote. Each pair
                // gives one backslash, and an odd one left over makes the quote literal: three
                // backslashes and a quote give one backslash and a quote. After an even run the
                // quote stays unread, and the next pass treats it as a delimiter.
                size_t n = 0;
                while (*p == u'\\') {
                    ++n;
                    ++p;
                }
                if (*p == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2) {
                        arg += u'"';
                        ++p;
                    }
                } else {
                    arg.append(n, u'\\');
                }
                continue;
            }
            if (*p == u'"') {
                // Inside quotes a doubled quote is one literal quote and the quoting goes on, so
                // "a""b" yields a"b.
                if (quoted && p[1] == u'"') {
                    arg += u'"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            arg += *p++;
        }
        args.push_back(arg);
    }
    return args;
}

std::u16string ProgramPath() {
    std::u16string path(MAX_PATH, u'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A result equal to the buffer size means the path was cut, so the buffer doubles (260,
        // then 520) and the call is repeated.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int nFolder, HANDLE, DWORD, LPWSTR pszPath) {
    if (!pszPath) return E_INVALIDARG;
    std::u16string path;
    const HRESULT hr = FolderPath(nFolder, path);
    if (FAILED(hr)) return hr;
    path.copy(pszPath, path.size());
    pszPath[path.size()] = 0;
    return S_OK;
}

HRESULT SHGetFolderPathA(HWND, int nFolder, HANDLE, DWORD, LPSTR pszPath) {
    if (!pszPath) return E_INVALIDARG;
    std::u16string path;
    const HRESULT hr = FolderPath(nFolder, path);
    if (FAILED(hr)) return hr;
    const std::string ansi = platform::WideToAnsi(path);
    // The length is checked again because one UTF-16 unit can take several bytes in the ANSI code
    // page.
    if (ansi.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    ansi.copy(pszPath, ansi.size());
    pszPath[ansi.size()] = 0;
    return S_OK;
}

// An administrator's elevated token, as the simulated world says (`admin`, `elevated`, or a child
// started through "runas").
BOOL IsUserAnAdmin(void) { return platform::security::ProcessIsAdministrator() ? TRUE : FALSE; }

// Callers look the administrator check up at run time, as on systems that export it by ordinal only.
PLATFORM_EXPORT("shell32.dll", IsUserAnAdmin);

LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
    if (!pNumArgs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A null or empty line yields the program's own path. A line of blanks goes to Split instead
    // and gives an empty program name.
    const std::vector<std::u16string> args =
        (lpCmdLine && *lpCmdLine) ? Split(lpCmdLine) : std::vector<std::u16string>{ProgramPath()};
    // One block holds the pointer array, its null entry and then the texts, so one LocalFree
    // releases everything. For "a" and "bc" with 8-byte pointers that is 24 + 4 + 6 = 34 bytes.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const auto& arg : args) bytes += (arg.size() + 1) * sizeof(WCHAR);
    auto** argv = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!argv) return nullptr;
    auto* text = reinterpret_cast<WCHAR*>(argv + args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        args[i].copy(text, args[i].size());
        text[args[i].size()] = 0;
        text += args[i].size() + 1;
    }
    // The closing null is not counted in *pNumArgs.
    argv[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return argv;
}
