/*
 * Answers questions about the running process by asking Windows and the C runtime anew on each
 * call; nothing is cached. The folder is derived from the executable path, so it fails whenever
 * the path does. Arguments are gathered into one byte store first and turned into pointers only
 * when the store has stopped growing.
 */
#include "foundation/process_info.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

namespace Velmora::Process {

namespace {

constexpr DWORD kPathUnits = 260;
constexpr size_t kStackPathBytes = 1024;
constexpr WORD kIsUserAnAdminOrdinal = 680;

typedef BOOL (*IsUserAnAdminFunction)();

// UTF-16 text (with terminator) to UTF-8 in out; false when it does not fit or is not text.
bool ToUtf8(const WCHAR* text, char* out, size_t size) {
    const int bound = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
    return WideCharToMultiByte(CP_UTF8, 0, text, -1, out, bound, nullptr, nullptr) != 0;
}

// Records an offset and not a pointer, since a later insert may move the store.
void Append(CommandLineArgs& args, const char* text, size_t length, std::vector<size_t>& offsets) {
    offsets.push_back(args.store.size());
    args.store.insert(args.store.end(), text, text + length);
    args.store.push_back('\0');
}

}  // namespace

bool GetExecutablePath(char* out, size_t size) {
    if (!out || size < 1) return false;
    WCHAR path[kPathUnits + 1];
    const DWORD length = GetModuleFileNameW(nullptr, path, kPathUnits);
    // GetModuleFileNameW returns the full buffer size when it cuts a path, so 260 counts as
    // failure and 259 units is the longest path accepted.
    if (length == 0 || length >= kPathUnits) return false;
    path[length] = 0;
    return ToUtf8(path, out, size);
}

bool GetExecutableDirectory(char* out, size_t size) {
    if (!out || size < 1) return false;
    char stackPath[kStackPathBytes];
    std::unique_ptr<char[]> heapPath;
    char* path = stackPath;
    // The scratch buffer is never smaller than size, which is the limit passed on. The whole path
    // must therefore fit the caller's size: "C:\a\setup.exe" needs 15 bytes although only "C:\a\"
    // is written.
    if (size > kStackPathBytes) {
        heapPath.reset(new char[size]);
        path = heapPath.get();
    }
    if (!GetExecutablePath(path, size)) return false;
    const char* slash = std::strrchr(path, '\\');
    const char* forward = std::strrchr(path, '/');
    // Whichever separator comes later ends the folder.
    if (!slash || (forward && forward > slash)) slash = forward;
    const size_t folder = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    std::memcpy(out, path, folder);
    out[folder] = 0;
    return true;
}

CommandLineArgs GetCommandLineArgs() {
    CommandLineArgs args;
    std::vector<size_t> offsets;
    // Narrow arguments are copied byte for byte; the wide vector is converted only when there is
    // no narrow one.
    if (__argv) {
        // Every argument whole: a relaunch passes its metadata as one argument of several KB.
        for (int i = 0; i < __argc && __argv[i]; ++i) Append(args, __argv[i], std::strlen(__argv[i]), offsets);
    } else if (__wargv) {
        for (int i = 0; i < __argc && __wargv[i]; ++i) {
            const int bytes = WideCharToMultiByte(CP_UTF8, 0, __wargv[i], -1, nullptr, 0, nullptr, nullptr);
            // The first call's count includes the terminator. An argument that fails to convert
            // becomes an empty string, so later arguments keep their positions.
            std::string text(bytes > 0 ? static_cast<size_t>(bytes) : 1, '\0');
            if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, __wargv[i], -1, text.data(), bytes, nullptr, nullptr);
            Append(args, text.c_str(), std::strlen(text.c_str()), offsets);
        }
    }
    for (size_t offset : offsets) args.arguments.push_back(args.store.data() + offset);
    return args;
}

bool IsCurrentUserAdmin() {
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    if (!shell) return false;
    // GetProcAddress takes an ordinal as a pointer whose value is the number itself, hence the
    // casts.
    auto query = reinterpret_cast<IsUserAnAdminFunction>(reinterpret_cast<void*>(
        GetProcAddress(shell, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(kIsUserAnAdminOrdinal)))));
    if (!query) {
        // The entry is exported by name as well; a table without ordinals still finds it.
        query = reinterpret_cast<IsUserAnAdminFunction>(reinterpret_cast<void*>(GetProcAddress(shell, "IsUserAnAdmin")));
    }
    return query && query() != FALSE;
}

}  // namespace Velmora::Process
