// Font files reach the GDI layer as memory fonts (AddFontMemResourceEx) from the program's
// resources and, in principle, from any file it is given. Whatever the bytes, adding them either
// fails with an error or yields faces whose names were read from the file, and removing them
// releases what no realised font uses.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <windows.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<BYTE> bytes(data, data + size);  // exactly sized, so any overread shows
    DWORD count = 0;
    HANDLE font = AddFontMemResourceEx(bytes.empty() ? nullptr : bytes.data(), DWORD(bytes.size()), nullptr, &count);
    if (font == nullptr) {
        if (count != 0) std::abort();
        return 0;
    }
    if (count == 0 || count > 64) std::abort();
    if (!RemoveFontMemResourceEx(font)) std::abort();
    return 0;
}
