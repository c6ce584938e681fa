// partial-file-probe: opens argv[1] (a Windows path) as a partial file of argv[2] bytes with the
// stamp argv[3], as the streaming storage opens it but without pauses between the attempts, and
// exits 0 when it opened read-only (another process holds the lock), 1 when it holds the lock
// itself, 2 when the open failed.
#include <windows.h>

#include <cstdlib>

#include "foundation/file.h"
#include "legacy/streaming/partial_file.h"
#include "platform/core/world.h"

int main(int argc, char** argv) {
    if (argc < 4) return 87;
    platform::world::Set("kernel32.sleep_percent", "0");  // every pause 1 ms
    Velmora::File::StackRef stack;
    Velmora::File::GetCurrentStack(stack);
    Velmora::Storage::PartialFile* file = Velmora::Storage::PartialFile::Open(
        stack, argv[1], std::strtoull(argv[2], nullptr, 10), static_cast<int32_t>(std::atoi(argv[3])));
    if (file == nullptr) return 2;
    const int result = file->IsReadOnly() ? 0 : 1;
    delete file;
    return result;
}
