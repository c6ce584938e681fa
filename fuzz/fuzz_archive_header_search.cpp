// A container file is outside input: whatever its bytes, the header search of an archive open
// ends (no user-data record or header may hold it in place), never reads past its window, and
// either gives a handle that closes or fails with the archive error. The container is a memory
// stream over the input; the first byte picks the open flags (last archive, one repair attempt).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "legacy/archive/archive_record.h"
#include "legacy/archive_image_for_tests.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/io_stream.h"
#include "legacy/tarvex_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint32_t flags = (data[0] & 1 ? 0x20u : 0u) | (data[0] & 2 ? 0x8u : 0u);
    std::vector<uint8_t> bytes(data + 1, data + size);
    System_Tarvex::MemoryBuffer buffer;
    System_Tarvex::IOStreamRef container;
    if (!legacy_test::OpenMemoryContainer(bytes, &buffer, &container)) std::abort();
    uint64_t handle = 0;
    if (System_ZFile::OpenArchiveFromStream(container, "fuzz.tvx", 1, flags, &handle)) {
        const System_ZFile::ArchiveRecord* record = System_ZFile::GetArchivePtr(false, handle);
        // Without a user-data record, archives start at multiples of 512.
        if (!record || record->archiveOffset + 44 > bytes.size() ||
            (record->archiveOffset % 512 != 0 && record->userDataPosition == 0)) {
            std::abort();
        }
        if (!ZFileCloseArchive(handle)) std::abort();
    } else if (handle != 0) {
        std::abort();
    }
    return 0;
}
