/*
 * Drives the archive library's calls down their failure paths and checks two things after each:
 * the out parameters, and the code and text left in the calling thread's error record. Last()
 * copies the newest entry of that record, so it has to be read before another library call can add
 * to it. The last test covers the process-wide options record instead.
 */
#include "legacy/tarvex_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/file.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;

// The newest message of the calling thread's error record, with its code and category.
struct LastError {
    uint32_t code;
    uint32_t category;
    std::string message;
};
LastError Last() {
    // With nothing recorded, code and category are all ones, which match no code expected here.
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    if (!record || !record->chain) return {~0u, ~0u, ""};
    return {record->chain->code, record->chain->category, record->chain->message};
}

TEST(TarvexApi, FailedOpensCarryTheLibrarysError) {
    thalgrim::testing::ScopedWorld world;
    // The file is created through the host path, while the library is given the Windows path of
    // the same file.
    const std::string native = world.NativePath(u"C:\\Media\\SetupWin.tvx");
    fs::create_directories(fs::path(native).parent_path());
    // Four bytes, the header magic alone: the file is found, so the open fails with 108 rather
    // than 2.
    std::ofstream(native, std::ios::binary) << "TVX\x1a";

    const struct {
        const char* path;
        uint32_t code;
        const char* message;
    } cases[] = {
        {"C:\\Media\\Missing.tvx", 2, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - C:\\Media\\Missing.tvx"},
        {"C:\\Media\\SetupWin.tvx", 108, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - C:\\Media\\SetupWin.tvx"},
    };
    for (const auto& c : cases) {
        // Starts non-zero, so the check for 0 shows that the failed call wrote it.
        ZFileArchiveHandle handle = 77;
        EXPECT_FALSE(ZFileOpenArchive(c.path, 1, ZFILE_OPEN_LOAD_TABLES, &handle)) << c.path;
        EXPECT_EQ(handle, 0u);
        const LastError error = Last();
        EXPECT_EQ(error.code, c.code) << c.path;
        EXPECT_EQ(error.category, kZFileErrorCategory);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(Velmora::File::GetErrorRecord()->code, c.code);
    }

    ZFileArchiveHandle nested = 77;
    EXPECT_FALSE(ZFileOpenArchiveFromFile(nullptr, "SetupWin.tvx", 1, ZFILE_OPEN_LOAD_TABLES, &nested));
    EXPECT_EQ(nested, 0u);
    EXPECT_EQ(Last().code, 108u);
}

TEST(TarvexApi, NoHandleNamesAnArchive) {
    thalgrim::testing::ScopedWorld world;
    EXPECT_FALSE(ZFileCloseArchive(0));
    EXPECT_FALSE(ZFileCloseArchive(0x0001000000000105ull));
    EXPECT_EQ(Last().code, 6u);
    EXPECT_EQ(Last().message, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");

    HZFILE file = reinterpret_cast<HZFILE>(1);
    EXPECT_EQ(ZFileOpenFile("Launcher.db", 0, 0x0001000000000105ull, &file), 0);
    EXPECT_EQ(file, nullptr);
    // A non-zero handle makes ZFileOpenFile record code 0 first and then code 2; the newest entry
    // is the one seen.
    EXPECT_EQ(Last().code, 2u);
    EXPECT_EQ(Last().message, "ZFileOpenFileEx - Launcher.db");
    EXPECT_TRUE(ZFileCloseFile(nullptr));

    void* buffer = &file;
    uint32_t size = 9;
    // Both outputs are reset before the open is tried, so the 9 becomes 0 even though nothing is
    // read.
    EXPECT_FALSE(ZFileReadWholeFile("Launcher.db", &buffer, 0x0001000000000105ull, &size, 1));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    Velmora::Tarvex::Enumerator* enumerator = reinterpret_cast<Velmora::Tarvex::Enumerator*>(1);
    EXPECT_FALSE(ZFileOpenArchiveEnumerator("Quendra", 6, 0x0001000000000105ull, &enumerator));
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_TRUE(ZFileCloseArchiveEnumerator(nullptr));
}

TEST(TarvexApi, OptionsUnderTheirLock) {
    ZFileGlobalOptions* options = ZFileGetGlobalOptions();
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options, ZFileGetGlobalOptions());
    // The base folder is the running executable's, with its trailing separator.
    const std::string base = options->baseFolder;
    // Stops the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(base.back(), '\\');
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    options->noRepair = 1;
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
    EXPECT_EQ(ZFileGetGlobalOptions()->noRepair, 1);
}

}  // namespace
