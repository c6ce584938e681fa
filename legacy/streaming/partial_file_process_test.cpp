// A second process opening a partial file that this process holds: it has no lock, so it runs
// read-only, and cannot open a file that has no valid trailer yet.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/file.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/streaming/partial_file.h"
#include "testing/helper_programs.h"
#include "testing/world.h"

namespace {

using namespace Velmora::Storage;

constexpr uint64_t kSize = 3 * 16384;

DWORD RunProbe(const std::string& path) {
    return thalgrim::testing::RunHelper("partial-file-probe", std::u16string(path.begin(), path.end()) + u" 49152 77");
}

TEST(PartialFileProcesses, SecondProcessRunsReadOnlyWhileTheLockIsHeld) {
    thalgrim::testing::ScopedWorld world;
    legacy_test::ShortenPauses();
    ASSERT_TRUE(Velmora::File::CreateDirectory("C:\\partial", false));
    Velmora::File::StackRef stack;
    Velmora::File::GetCurrentStack(stack);

    // This process holds the lock and has written the bitfield and trailer.
    PartialFile* held = PartialFile::Open(stack, "C:\\partial\\shared.bin", kSize, 77);
    ASSERT_NE(held, nullptr);
    ASSERT_FALSE(held->IsReadOnly());
    EXPECT_EQ(RunProbe("C:\\partial\\shared.bin"), 0u) << "read-only: the lock is this process's";
    delete held;
    EXPECT_EQ(RunProbe("C:\\partial\\shared.bin"), 1u) << "no holder: the second process takes the lock";

    // Only the lock is held, and the data file has no trailer: without the lock the file cannot
    // be reset, so every attempt fails.
    std::ofstream(world.NativePath(u"C:\\partial\\raw.bin"), std::ios::binary) << std::string(5000, 'r');
    Velmora::File::StreamRecord* lock = nullptr;
    ASSERT_TRUE(Velmora::File::Open("C:\\partial\\raw.bin.lock", &lock,
                                    Velmora::File::MODE_READ | Velmora::File::MODE_WRITE | Velmora::File::MODE_TRUNCATE));
    EXPECT_EQ(RunProbe("C:\\partial\\raw.bin"), 2u);
    Velmora::File::Close(lock);
    Velmora::File::Delete("C:\\partial\\raw.bin.lock");
    EXPECT_EQ(RunProbe("C:\\partial\\raw.bin"), 1u) << "with the lock free the file is reset and opened";
    legacy_test::RestorePauses();
}

}  // namespace
