/*
 * Checks that different spellings of one path share a number and that numbering continues after
 * Clear. Numbers are compared with earlier ones, not with fixed values, because the counter
 * belongs to the whole process.
 */
#include "foundation/inode_registry.h"

#include <gtest/gtest.h>

#include "foundation/file.h"
#include "platform/core/test_world.h"

namespace {

TEST(InodeRegistry, SpellingsOfOnePathShareANumber) {
    platform::test::ScratchWorld world;
    ASSERT_TRUE(Velmora::File::CreateDirectory("C:\\Dir", false));
    // The working directory has to be C:\Dir for the bare name "F.txt" below to resolve to the
    // same file.
    Velmora::File::Request cd(Velmora::File::OP_SET_WORKING_DIRECTORY);
    cd.path = "C:\\Dir";
    Velmora::File::StackRef current;
    Velmora::File::GetCurrentStack(current);
    ASSERT_TRUE(Velmora::File::DispatchRequest(current, cd));
    const uint32_t number = Velmora::Inode::GetInodeNumber("C:/Dir/F.txt");
    ASSERT_NE(number, 0u);
    for (const char* same : {"c:\\dir\\f.txt\\", "F.txt", "C:\\DIR\\.\\f.TXT"}) {
        EXPECT_EQ(Velmora::Inode::GetInodeNumber(same), number) << same;
    }
    const uint32_t other = Velmora::Inode::GetInodeNumber("C:\\Dir\\G.txt");
    EXPECT_EQ(other, number + 1);
    Velmora::Inode::Clear();
    EXPECT_EQ(Velmora::Inode::GetInodeNumber("C:\\Dir\\H.txt"), other + 1) << "numbers go on after Clear";
    EXPECT_EQ(Velmora::Inode::GetInodeNumber("C:\\Dir\\F.txt"), other + 2) << "a forgotten path gets a new one";
    EXPECT_EQ(Velmora::Inode::GetInodeNumber(nullptr), 0u);
}

}  // namespace
