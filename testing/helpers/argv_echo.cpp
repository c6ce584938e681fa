// argv-echo: records its arguments, its process id, its working folder and whether its token is
// elevated, then exits with the code the world's platform.conf chooses (see helper_programs.h).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"

int main(int argc, char** argv) {
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation{0};
    DWORD size = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
        CloseHandle(token);
    }
    WCHAR folder[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, folder);
    std::string native;
    platform::WindowsToNative(folder, native);
    std::string record = "pid=" + std::to_string(GetCurrentProcessId()) +
                         " elevated=" + std::to_string(elevation.TokenIsElevated ? 1 : 0) +
                         " argc=" + std::to_string(argc - 1) + "\n";
    record += std::to_string(native.size()) + ":" + native + "\n";
    for (int i = 1; i < argc; ++i) record += std::to_string(std::string(argv[i]).size()) + ":" + argv[i] + "\n";
    const std::string path =
        platform::world::Value("argv_echo.record", platform::world::Prefix() + "/argv-echo.log");
    if (FILE* out = std::fopen(path.c_str(), "ab")) {
        std::fwrite(record.data(), 1, record.size(), out);  // one write: records of parallel copies stay whole
        std::fclose(out);
    }
    return static_cast<int>(platform::world::Number("argv_echo.exit_code", 0));
}
