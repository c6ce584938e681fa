// share-probe: acts on argv[1] (a Windows path) as another process of the world would, and exits
// with GetLastError() of the failed call, 0 when it succeeded:
//   share-probe PATH ACCESS SHARE   opens it with CreateFileW, the access letters of ACCESS ("r",
//                                   "w", "d" for read, write, delete; "f" adds
//                                   FILE_FLAG_BACKUP_SEMANTICS for a folder) and the share
//                                   letters of SHARE ("-" for none), OPEN_EXISTING, then closes it;
//   share-probe PATH delete         DeleteFileW;
//   share-probe PATH rmdir          RemoveDirectoryW;
//   share-probe PATH move NEW       MoveFileExW(PATH, NEW, MOVEFILE_REPLACE_EXISTING);
//   share-probe PATH copy NEW       CopyFileW(PATH, NEW, FALSE).
#include <windows.h>

#include <cstring>
#include <string>

namespace {

std::u16string Wide(const char* text) {
    std::u16string out;
    for (const char* p = text; *p; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return out;
}

int Outcome(BOOL ok) { return ok ? 0 : static_cast<int>(GetLastError()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 87;  // ERROR_INVALID_PARAMETER
    const std::u16string path = Wide(argv[1]);
    const std::string verb = argv[2];
    if (verb == "delete") return Outcome(DeleteFileW(path.c_str()));
    if (verb == "rmdir") return Outcome(RemoveDirectoryW(path.c_str()));
    if (argc < 4) return 87;
    if (verb == "move") return Outcome(MoveFileExW(path.c_str(), Wide(argv[3]).c_str(), MOVEFILE_REPLACE_EXISTING));
    if (verb == "copy") return Outcome(CopyFileW(path.c_str(), Wide(argv[3]).c_str(), FALSE));
    DWORD access = 0, share = 0, flags = FILE_ATTRIBUTE_NORMAL;
    if (std::strchr(argv[2], 'r')) access |= GENERIC_READ;
    if (std::strchr(argv[2], 'w')) access |= GENERIC_WRITE;
    if (std::strchr(argv[2], 'd')) access |= DELETE;
    if (std::strchr(argv[2], 'f')) flags |= FILE_FLAG_BACKUP_SEMANTICS;
    if (std::strchr(argv[3], 'r')) share |= FILE_SHARE_READ;
    if (std::strchr(argv[3], 'w')) share |= FILE_SHARE_WRITE;
    if (std::strchr(argv[3], 'd')) share |= FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    CloseHandle(file);
    return 0;
}
