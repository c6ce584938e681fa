// Registry values the program reads may hold any bytes: another program, an old version or a
// user may have written a REG_SZ without its terminator, of odd length, full of 0 units or
// unpaired surrogates, or a value of another type under the same name. Whatever the data, every
// reader of such a value (the user id, the analytics switch, the launcher's locale, the ANSI
// query, the proxy settings, the file associations) stays inside its buffers and hands back
// terminated text that fits its room.
//
// Input: byte 0 picks the value's type, the rest is the value's data.
#include <windows.h>
#include <winhttp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "analytics/analytics_manager.h"
#include "bootstrapper/system_functions.h"
#include "foundation/registry.h"
#include "fuzz/fuzz_world.h"
#include "platform/core/world.h"

namespace {

const char kMaker[] = "Software\\Velmora Entertainment\\";

void Prepare() {
    static const bool ready = [] {
        // Every registry write is synced to its store: in a memory-backed folder, where there
        // is one, the run gets through many more inputs.
        std::string made;
        char pattern[] = "/dev/shm/thalgrim-world-XXXXXX";
        if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern)) made = pattern;
        if (made.empty()) made = platform::world::MakeScratchPrefix();
        if (made.empty()) std::abort();
        // File associations live under the local machine: the world's user may write there.
        std::ofstream(made + "/platform.conf") << "admin = 1\nelevated = 1\n";
        const std::string folder = fuzz::EnterScratchWorld(made) + "/drives/c/fz";
        ::mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/a.fz") << "text";
        std::ofstream(folder + "/a.fy") << "text";
        return true;
    }();
    (void)ready;
}

// Stores the value under HKCU (or another root) key `path`.
void Store(HKEY root, const std::string& path, const char* name, DWORD type, const uint8_t* data, size_t size) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        std::abort();
    // The W form stores the bytes as they are, whatever the type says.
    const std::u16string wide = name ? std::u16string(name, name + std::strlen(name)) : std::u16string();
    if (RegSetValueExW(key, name ? wide.c_str() : nullptr, 0, type, data,
                       static_cast<DWORD>(size)) != ERROR_SUCCESS)
        std::abort();
    RegCloseKey(key);
}

void CheckTerminated(const char* text, size_t room) {
    if (::strnlen(text, room) >= room) std::abort();
}

void CheckWide(LPCWSTR text) {
    if (!text) return;
    size_t length = 0;
    while (text[length] != 0) ++length;  // a terminator inside the block, or ASan stops here
    GlobalFree(const_cast<LPWSTR>(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 10000) return 0;
    Prepare();
    static const DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY, REG_QWORD, REG_NONE};
    const DWORD type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;

    // The user id.
    Store(HKEY_CURRENT_USER, std::string(kMaker) + "Velmora Error", "UserUUID", type, bytes, length);
    char id[Velmora::Registry::kUserUuidSize];
    std::memset(id, 'x', sizeof id);
    id[sizeof id - 1] = 0;
    (void)Velmora::Registry::ReadUserUuid(id);
    CheckTerminated(id, sizeof id);

    // The analytics switch.
    Store(HKEY_CURRENT_USER, std::string(kMaker) + "Quendra", "AnalyticsEnabled", type, bytes, length);
    (void)qdp::analytics::IsAnalyticsEnabled();

    // The launcher's locale, through the ANSI query, and the ANSI query with short and exact rooms.
    Store(HKEY_CURRENT_USER, std::string(kMaker) + "Launcher", "Locale", type, bytes, length);
    std::string locale = "unset";
    if (Bootstrapper::ReadMakerRegistryValue("Launcher", "Locale", locale) && locale.size() > 511) std::abort();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, (std::string(kMaker) + "Launcher").c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        std::abort();
    DWORD needed = 0;
    DWORD got = REG_NONE;
    if (RegQueryValueExA(key, "Locale", nullptr, &got, nullptr, &needed) != ERROR_SUCCESS || got != type) std::abort();
    if (needed > 2 * length + 16) std::abort();
    std::string exact(needed, '\0');
    DWORD room = needed;
    if (RegQueryValueExA(key, "Locale", nullptr, &got, reinterpret_cast<BYTE*>(exact.data()), &room) != ERROR_SUCCESS ||
        room != needed)
        std::abort();
    if (needed > 0) {
        std::string shorter(needed - 1, '\x5A');
        room = needed - 1;
        if (RegQueryValueExA(key, "Locale", nullptr, &got, reinterpret_cast<BYTE*>(shorter.data()), &room) !=
                ERROR_MORE_DATA ||
            room != needed || shorter != std::string(needed - 1, '\x5A'))
            std::abort();
    }
    RegCloseKey(key);

    // The proxy settings of the current user.
    const std::string internet = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    const uint8_t one[4] = {1, 0, 0, 0};
    Store(HKEY_CURRENT_USER, internet, "ProxyEnable", REG_DWORD, one, sizeof one);
    Store(HKEY_CURRENT_USER, internet, "AutoConfigURL", type, bytes, length);
    Store(HKEY_CURRENT_USER, internet, "ProxyServer", type, bytes, length);
    Store(HKEY_CURRENT_USER, internet, "ProxyOverride", type, bytes, length);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        CheckWide(config.lpszAutoConfigUrl);
        CheckWide(config.lpszProxy);
        CheckWide(config.lpszProxyBypass);
    }

    // The file associations: ".fz" names the data as its class, ".fy" names a class whose
    // open command is the data.
    Store(HKEY_CLASSES_ROOT, ".fz", nullptr, type, bytes, length);
    const uint8_t klass[] = {'f', 0, 'z', 0, 'c', 0, 0, 0};
    Store(HKEY_CLASSES_ROOT, ".fy", nullptr, REG_SZ, klass, sizeof klass);
    Store(HKEY_CLASSES_ROOT, "fzc\\shell\\open\\command", nullptr, type, bytes, length);
    for (const char16_t* file : {u"C:\\fz\\a.fz", u"C:\\fz\\a.fy"}) {
        WCHAR found[MAX_PATH];
        std::memset(found, 0x5A, sizeof found);
        if (reinterpret_cast<INT_PTR>(FindExecutableW(file, nullptr, found)) > 32) {
            size_t n = 0;
            while (n < MAX_PATH && found[n] != 0) ++n;
            if (n >= MAX_PATH) std::abort();
        }
    }
    return 0;
}
