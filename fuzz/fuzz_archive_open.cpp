// A whole archive is outside input: from the fuzzer's bytes the open searches the header, loads
// the tables (classic, compressed, with the high-position table, or HET and BET), the name list
// and "(attributes)", and every file the name list names is read to its end. Whatever the bytes,
// every call ends with a result, no allocation goes beyond what the archive can hold (run with
// -malloc_limit_mb), and the archive closes. The first byte picks the open flags (packed tables
// or not). Patch files are opened and read like any other: their sources are not there.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/name_list.h"
#include "legacy/archive_image_for_tests.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/io_stream.h"
#include "legacy/tarvex_api.h"

namespace {

// Reads the file to its end in pieces; the bytes read are bounded by the file's size.
void ReadWhole(const char* name, uint64_t handle) {
    HZFILE file = nullptr;
    if (ZFileOpenFile(name, 0, handle, &file) == 0) {
        // A refused open leaves no handle and, for a name, says why in the thread's error record.
        const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
        if (file != nullptr || (name[0] != '\0' && (!record || !record->chain))) std::abort();
        return;
    }
    if (file == nullptr) std::abort();
    const uint64_t size = ZFileGetFileSize(file);
    static uint8_t buffer[1 << 16];
    uint64_t total = 0;
    uint32_t got = 0;
    while (ZFileReadFile(file, buffer, sizeof buffer, &got) && got != 0) {
        total += got;
        if (total > size) std::abort();
    }
    // The close gives the stream's release result: a patch whose source could not be opened (an
    // archive alone holds no source) may report false. The handle is gone either way.
    ZFileCloseFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint32_t flags = ZFILE_OPEN_LOAD_TABLES | (data[0] & 1 ? uint32_t(System_ZFile::OPEN_PACKED_TABLES) : 0u);
    std::vector<uint8_t> bytes(data + 1, data + size);
    System_Tarvex::MemoryBuffer buffer;
    System_Tarvex::IOStreamRef container;
    if (!legacy_test::OpenMemoryContainer(bytes, &buffer, &container)) std::abort();
    uint64_t handle = 0;
    if (!System_ZFile::OpenArchiveFromStream(container, "fuzz.tvx", 1, flags, &handle)) {
        if (handle != 0) std::abort();
        return 0;
    }
    System_ZFile::ArchiveRecord* record = System_ZFile::GetArchivePtr(false, handle);
    if (!record) std::abort();
    System_ZFile::AcquireNameList(record);
    std::vector<std::string> names;
    for (const auto& entry : record->nameList.entries) names.push_back(entry.name);
    System_ZFile::ReleaseNameList(record);
    for (const char* special : {"(listfile)", "(attributes)", "(signature)"}) names.push_back(special);
    for (const std::string& name : names) ReadWhole(name.c_str(), handle);
    if (!ZFileCloseArchive(handle)) std::abort();
    if (!ZFileCloseFile(nullptr)) std::abort();  // no file: nothing to release
    return 0;
}
