// A patch file's stored bytes are outside input: whatever they hold, opening and reading the file
// through the metadata and delta layers fails cleanly or returns the bytes its block entry
// promises. The input is the stored data (patch file header, then the patch) of a patch file
// whose result is to be 64 bytes, in an archive searched before a base archive holding a source.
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

namespace {

constexpr uint32_t kExists = 0x80000000u;
constexpr uint32_t kPatchFile = 0x00100000u;
constexpr uint32_t kTargetSize = 64;

uint64_t OpenImage(std::vector<uint8_t>& image, System_Tarvex::MemoryBuffer* buffer, uint32_t priority) {
    System_Tarvex::IOStreamRef container;
    if (!legacy_test::OpenMemoryContainer(image, buffer, &container)) std::abort();
    uint64_t handle = 0;
    if (!System_ZFile::OpenArchiveFromStream(container, "fuzz.tvx", priority, 0x800, &handle)) std::abort();
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    static std::vector<uint8_t> base = legacy_test::BuildArchiveImage(
        {{"patched.bin", std::vector<uint8_t>(48, 'b'), 48, kExists}}, 3);
    static System_Tarvex::MemoryBuffer baseBuffer;
    static const uint64_t baseHandle = OpenImage(base, &baseBuffer, 1);
    (void)baseHandle;
    std::vector<uint8_t> patchImage = legacy_test::BuildArchiveImage(
        {{"patched.bin", std::vector<uint8_t>(data, data + size), kTargetSize, kExists | kPatchFile}}, 3);
    System_Tarvex::MemoryBuffer buffer;
    const uint64_t handle = OpenImage(patchImage, &buffer, 0);
    HZFILE file = nullptr;
    if (ZFileOpenFile("patched.bin", 0, handle, &file) != 0) {
        uint8_t out[kTargetSize + 16];
        uint32_t got = 0;
        if (ZFileReadFile(file, out, sizeof out, &got) && got > kTargetSize) std::abort();
        ZFileSetFilePointer(file, 7);
        if (ZFileReadFile(file, out, 3, &got) && got > 3) std::abort();
        ZFileCloseFile(file);
    }
    if (!ZFileCloseArchive(handle)) std::abort();
    return 0;
}
