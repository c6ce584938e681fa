// The stored bytes of a sectored file are outside input: whatever its sector offset table,
// checksum table and sectors, reading the file whole, in pieces and by physical span either gives
// its bytes or fails with the read layer's error, never touching memory outside its buffers. The
// first byte picks the block flags (bit 0 single unit, bit 1 encrypted, bit 2 key adjusted, bit 3
// DCL sectors) and bit 4 a 4096-byte sector; the next two the file size; the rest is stored.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "legacy/archive/archive_record.h"
#include "legacy/archive_image_for_tests.h"
#include "legacy/file_record.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/io_stream.h"
#include "legacy/tarvex_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 18)) return 0;
    const uint8_t selector = data[0];
    uint32_t flags = 0x80000000u | (selector & 8 ? 0x100u : 0x200u);
    if (selector & 1) flags |= 0x01000000u;
    if (selector & 2) flags |= 0x10000u;
    if (selector & 4) flags |= 0x30000u;
    const uint32_t fileSize = uint32_t(data[1] | data[2] << 8);
    legacy_test::ImageFile file{"Data\\f.bin", std::vector<uint8_t>(data + 3, data + size), fileSize, flags};
    std::vector<uint8_t> image = legacy_test::BuildArchiveImage({file}, selector & 16 ? 3 : 0);

    System_Tarvex::MemoryBuffer buffer;
    System_Tarvex::IOStreamRef container;
    if (!legacy_test::OpenMemoryContainer(image, &buffer, &container)) std::abort();
    uint64_t handle = 0;
    if (!System_ZFile::OpenArchiveFromStream(container, "fuzz.tvx", 1, ZFILE_OPEN_LOAD_TABLES, &handle)) std::abort();
    HZFILE opened = nullptr;
    if (ZFileOpenFile("Data\\f.bin", 0, handle, &opened) != 1) std::abort();
    std::vector<uint8_t> out(fileSize + 1);
    uint32_t got = 0;
    if (ZFileReadFile(opened, out.data(), uint32_t(out.size()), &got) && got != fileSize) std::abort();
    // Pieces that start and end inside sectors, and spans of the stored bytes.
    const uint32_t starts[] = {1, 511, 4095, fileSize / 2, fileSize ? fileSize - 1 : 0};
    for (uint32_t start : starts) {
        ZFileSetFilePointer(opened, start);
        ZFileReadFile(opened, out.data(), 700, &got);
        uint64_t offset = start;
        uint32_t count = 700;
        System_Tarvex::StreamGetPhysicalSpan(opened->stream, &offset, &count, false);
    }
    ZFileCloseFile(opened);
    if (!ZFileCloseArchive(handle)) std::abort();
    return 0;
}
