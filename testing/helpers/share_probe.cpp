// share-probe: opens argv[1] (a Windows path) with CreateFileW, the access letters of argv[2]
// ("r", "w", "d" for read, write, delete) and the share letters of argv[3] ("-" for none),
// OPEN_EXISTING, closes it again and exits with GetLastError() of a failed open, 0 when it opened.
#include <windows.h>

#include <cstring>
#include <string>

namespace {

std::u16string Wide(const char* text) {
    std::u16string out;
    for (const char* p = text; *p; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 87;  // ERROR_INVALID_PARAMETER
    DWORD access = 0, share = 0;
    if (std::strchr(argv[2], 'r')) access |= GENERIC_READ;
    if (std::strchr(argv[2], 'w')) access |= GENERIC_WRITE;
    if (std::strchr(argv[2], 'd')) access |= DELETE;
    if (std::strchr(argv[3], 'r')) share |= FILE_SHARE_READ;
    if (std::strchr(argv[3], 'w')) share |= FILE_SHARE_WRITE;
    if (std::strchr(argv[3], 'd')) share |= FILE_SHARE_DELETE;
    const std::u16string path = Wide(argv[1]);
    HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    CloseHandle(file);
    return 0;
}
