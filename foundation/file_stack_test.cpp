#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/file.h"
#include "platform/core/test_world.h"

namespace {

using namespace Velmora::File;

bool RefuseEverything(const StackRef&, Request&) { return false; }

TEST(FileStack, FirstCallBuildsWin32OverTerminal) {
    platform::test::ScratchWorld world;
    // This call must come before the stack is inspected: the first dispatch is what replaces the
    // bootstrap node.
    EXPECT_EQ(GetPathType("C:\\"), KIND_DIRECTORY);
    StackRef current;
    GetCurrentStack(current);
    ASSERT_NE(current.Get(), nullptr);
    EXPECT_EQ(current.Get()->table, GetWin32Table());
    ASSERT_NE(current.Get()->next.Get(), nullptr);
    EXPECT_EQ(current.Get()->next.Get()->table, GetTerminalTable());
    EXPECT_EQ(current.Get()->next.Get()->next.Get(), nullptr);
}

TEST(FileStack, DispatchTakesTheTopmostFilledSlot) {
    // A stack of the terminal layer alone: every code but Shutdown fails and leaves no error.
    StackRef terminal(CreateStackNode(GetTerminalTable()));
    ErrorRecord* record = GetErrorRecord();
    ASSERT_NE(record, nullptr);
    // Cleared so that the zero checked after the refused Open shows that the terminal layer wrote
    // nothing.
    record->code = 0;
    Request open(OP_OPEN);
    open.path = "C:\\x";
    EXPECT_FALSE(DispatchRequest(terminal, open));
    EXPECT_EQ(record->code, 0u);
    Request shutdown(OP_SHUTDOWN);
    EXPECT_TRUE(DispatchRequest(terminal, shutdown));
    // A layer with a refusing Open above it takes Open; its empty slots fall through.
    FileSystemOps refusing{};
    // The refusal sits on the one operation that the terminal layer answers with true, so a false
    // result proves that dispatch stopped at the top.
    refusing.slots[OP_SHUTDOWN / 4] = RefuseEverything;
    StackRef top(CreateStackNode(&refusing));
    top.Get()->next.Assign(terminal.Get());
    Request again(OP_SHUTDOWN);
    EXPECT_FALSE(DispatchRequest(top, again));
    Request rootLength(OP_GET_ROOT_LENGTH);
    EXPECT_FALSE(DispatchRequest(top, rootLength)) << "the terminal layer answers what the top leaves";
    // 13 is not a multiple of 4, so it is refused before any slot is looked up.
    Request bad(13);
    EXPECT_FALSE(DispatchRequest(top, bad));
}

TEST(FileStack, ReferencesKeepNodesAliveUntilTheLastGoes) {
    StackNode* lower = CreateStackNode(GetTerminalTable());
    StackNode* upper = CreateStackNode(GetTerminalTable());
    upper->next.Assign(lower);
    EXPECT_EQ(lower->refCount.load(), 1u);
    {
        // Two references, one per StackRef. Leaving the block takes the count to 0, which frees
        // upper, and upper's next then frees lower.
        StackRef a(upper);
        StackRef b = a;
        EXPECT_EQ(upper->refCount.load(), 2u);
        b.Assign(upper);  // the node it already holds: nothing
        EXPECT_EQ(upper->refCount.load(), 2u);
    }
    // Both nodes are freed now; the sanitizer build would report a leak or a double free.
}

TEST(FileStack, NullPathAndEmptyReadNeedNoDispatch) {
    EXPECT_EQ(GetPathType(nullptr), KIND_NOTHING);
    // A null stream is harmless here because the zero count returns first.
    EXPECT_TRUE(Read(nullptr, nullptr, 0));
}

TEST(FileStack, EnsureParentDirectoryOfABareNameTouchesNothing) {
    platform::test::ScratchWorld world;
    EXPECT_TRUE(EnsureParentDirectory("plain.txt"));
    EXPECT_EQ(GetPathType("C:\\a"), KIND_NOTHING);
    EXPECT_TRUE(EnsureParentDirectory("C:\\a\\b\\c.txt"));
    EXPECT_EQ(GetPathType("C:\\a\\b"), KIND_DIRECTORY);
    EXPECT_EQ(GetPathType("C:\\a\\b\\c.txt"), KIND_NOTHING);
}

TEST(ErrorChain, KeepsSixteenMessagesWhileTheDepthCountsOn) {
    platform::test::ScratchWorld world;
    // A fresh thread has a fresh record.
    std::thread([] {
        ErrorRecord* record = GetErrorRecord();
        ASSERT_NE(record, nullptr);
        StreamRecord* stream = nullptr;
        EXPECT_FALSE(Open("C:\\nope.txt", &stream, 0x1001));
        Velmora::Debug::ErrorInfo* head = record->chain;
        // Seventeen more failures after the first make 18. Depth counts from 0, so it reaches 17,
        // while 16 messages are kept.
        for (int i = 1; i < 18; ++i) EXPECT_FALSE(Open("C:\\nope.txt", &stream, 0x1001));
        EXPECT_EQ(record->chain, head) << "the head keeps its identity";
        EXPECT_EQ(record->chain->depth, 17);
        int kept = 0;
        for (auto* node = record->chain; node; node = node->older) ++kept;
        EXPECT_EQ(kept, 16);
        const std::string full = record->chain->fullText;
        EXPECT_EQ(full.rfind("[17] err=4 text=Win32 Open (2) - 'C:\\nope.txt'\n[16] err=4", 0), 0u) << full;
        EXPECT_LT(full.size(), 4096u);
        EXPECT_EQ(stream, nullptr) << "the out stream is written only on success";
    }).join();
}

TEST(ErrorChain, ANullMessageIsEmpty) {
    ErrorRecord* record = GetErrorRecord();
    SetError(9, nullptr, 1);
    ASSERT_NE(record->chain, nullptr);
    EXPECT_STREQ(record->chain->message, "");
    EXPECT_EQ(record->chain->code, 9u);
    EXPECT_EQ(record->chain->category, 1u);
}

}  // namespace
