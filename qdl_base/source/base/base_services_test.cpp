// The small services of the network library's base: counted objects, the inline vector, the
// clock and identifiers, character classes, assertions and structured records.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qdl_base/source/base/analytic_message.h"
#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_base/source/base/embedded_vector.h"
#include "qdl_base/source/base/ref_count.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_base/source/base/text_utils.h"

namespace {

using Recorder = qdl::test_support::DiagRecorder;

// Adds one to the caller's counter on destruction, so a test sees when objects die. The counter
// must outlive the object, hence the inner scopes in the tests below.
struct Counted : vmr::atomic_ref_count_base<Counted> {
    explicit Counted(int* deletions) : deletions(deletions) {}
    ~Counted() override { ++*deletions; }
    int* deletions;
};

TEST(RefCount, LastReleaseDeletesAndMoveEmptiesTheSource) {
    int deletions = 0;
    {
        vmr::intrusive_ptr<Counted> a(new Counted(&deletions));
        vmr::intrusive_ptr<Counted> b = a;
        EXPECT_EQ(a->RefCount(), 2u);
        vmr::intrusive_ptr<Counted> c;
        // The move hands b's reference over, so the count stays at 2 and b is left empty.
        c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(c->RefCount(), 2u);
        // Assigning over c releases its reference to the first object, which drops from 2 to 1 and
        // lives on through a.
        c = vmr::intrusive_ptr<Counted>(new Counted(&deletions));  // the old object keeps a's reference
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(a->RefCount(), 1u);
    }
    // Each of the two objects is deleted once: the first through a, the second through c.
    EXPECT_EQ(deletions, 2);
}

TEST(EmbeddedVector, StaysInlineUpToItsSizeThenMovesOnce) {
    vmr::embedded_vector<int, 4> v;
    for (int i = 0; i < 4; ++i) v.push_back(i);
    EXPECT_TRUE(v.is_inline());
    // The fifth element exceeds the four inline slots, so the contents move to the heap.
    v.push_back(4);
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(v.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], i);
    // Removes indexes 1 and 2, the end being exclusive: 0 1 2 3 4 becomes 0 3 4.
    v.erase(v.begin() + 1, v.begin() + 3);
    EXPECT_EQ((std::vector<int>(v.begin(), v.end())), (std::vector<int>{0, 3, 4}));

    vmr::embedded_vector<int, 4> moved(std::move(v));  // the heap block changes hands
    // Three elements would fit inline again, yet the moved vector keeps the heap block it took
    // over.
    EXPECT_FALSE(moved.is_inline());
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(v.is_inline());
    vmr::embedded_vector<int, 4> copy = moved;
    EXPECT_EQ((std::vector<int>(copy.begin(), copy.end())), (std::vector<int>{0, 3, 4}));
}

TEST(EmbeddedVector, HoldsCountedReferences) {
    int deletions = 0;
    {
        vmr::embedded_vector<vmr::intrusive_ptr<Counted>, 2> refs;
        // The third push outgrows the two inline slots, so counted references are also carried
        // through a move to the heap.
        for (int i = 0; i < 3; ++i) refs.push_back(vmr::intrusive_ptr<Counted>(new Counted(&deletions)));
        vmr::embedded_vector<vmr::intrusive_ptr<Counted>, 2> inlineRefs;
        inlineRefs.push_back(refs[0]);
        // Inline elements lie inside the source object, so there is no block to hand over and the
        // references themselves must move.
        vmr::embedded_vector<vmr::intrusive_ptr<Counted>, 2> moved(std::move(inlineRefs));
        // One reference in refs and one in moved; a reference left behind in inlineRefs would make
        // it 3.
        EXPECT_EQ(refs[0]->RefCount(), 2u);
        // The last object has no other owner, so removing its element must delete it at once.
        refs.pop_back();
        EXPECT_EQ(deletions, 1);
    }
    EXPECT_EQ(deletions, 3);
}

TEST(SteadyClock, IsMonotonicAndIdsAreDistinct) {
    const uint64_t a = qdl::SteadyClock::Now();
    const uint64_t b = qdl::SteadyClock::Now();
    // Two reads may fall on the same tick, so equal values pass.
    EXPECT_LE(a, b);
    const uint64_t first = qdl::NextId();
    EXPECT_GT(qdl::NextId(), first);
    EXPECT_NE(first, 0u);
}

TEST(CharacterClasses, SpaceAndHexDigits) {
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        // strchr also finds the terminating zero of its string, so the zero character is excluded
        // explicitly. The loop covers negative char values too.
        EXPECT_EQ(qdl::IsSpace(ch), std::strchr(" \t\n\v\f\r", ch) != nullptr && ch != 0) << c;
        EXPECT_EQ(qdl::IsHexDigit(ch), ch != 0 && std::strchr("0123456789abcdefABCDEF", ch) != nullptr) << c;
    }
}

TEST(AnalyticMessage, HeaderThenFieldsToTheAnalyticChannel) {
    Recorder recorder;
    {
        // Six "%s" for six fields. The record is sent when this scope closes, so the checks stand
        // after it.
        qdl::Diag::AnalyticMessage record(qdl::Diag::LEVEL_INFO, "qdl_downloader", "x.cpp", 7, "|summary=test%s%s%s%s%s%s");
        record << qdl::Diag::Field("name", "value") << qdl::Diag::Field("bytes", static_cast<uint64_t>(12))
               << qdl::Diag::Field("all", UINT64_MAX) << qdl::Diag::Field("delta", static_cast<int64_t>(-5))
               << qdl::Diag::Field("rate", 0.5) << qdl::Diag::Field("flag", true);
    }
    ASSERT_EQ(recorder.records.size(), 1u);
    EXPECT_EQ(recorder.records[0].channel, "analytic");
    // Info is below warning, so no source or line appears although both were passed. The largest
    // 64-bit value is written by name because its conversion is "%s".
    EXPECT_EQ(recorder.records[0].text,
              "level=info|subsystem=qdl_downloader|summary=test|name=value|bytes=12|all=ULONGLONG_MAX|delta=-5|rate=0.5|flag=true");

    recorder.records.clear();
    {
        qdl::Diag::AnalyticMessage record(qdl::Diag::LEVEL_WARNING, "qdl_downloader", "x.cpp", 7, "|error=x%s%s");
        qdl::Diag::AppendStringField(record, "host", "h");
        qdl::Diag::AppendUIntField(record, "count", 3);
    }
    ASSERT_EQ(recorder.records.size(), 1u);
    // From warning up the header also carries source and line, ahead of the text of the format.
    EXPECT_EQ(recorder.records[0].text, "level=WARNING|subsystem=qdl_downloader|source=x.cpp|line=7|error=x|host=h|count=3");
}

TEST(Formatter, StreamFormsFillTheConversionsInOrder) {
    char text[128];
    qdl::Diag::Formatter f(nullptr, "%s %d %u %s %s %s", text, sizeof text, qdl::Diag::LEVEL_INFO, nullptr);
    // The 64-bit maximum meets "%s" and so becomes a name; under "%u" it would be written in
    // digits.
    f << "a" << -3 << 4u << static_cast<uint64_t>(UINT64_MAX) << 1.5 << false;
    f.Finish();
    EXPECT_STREQ(text, "a -3 4 ULONGLONG_MAX 1.5 false");
}

TEST(Assertion, ReportsTheExpressionAndGoesOn) {
    Recorder recorder;
    int value = 1;
    // The check yields false and execution continues, which is what lets callers branch on it.
    EXPECT_FALSE(QDL_CHECK(value == 2));
    EXPECT_TRUE(QDL_CHECK(value == 1));
    // Only the failed check leaves a record; the one that holds reports nothing.
    ASSERT_EQ(recorder.records.size(), 1u);
    EXPECT_EQ(recorder.records[0].level, qdl::Diag::LEVEL_ERROR);
    // Searched for rather than compared whole, since the text starts with a prefix of time, thread
    // and source that varies.
    EXPECT_NE(recorder.records[0].text.find("assertion failed: value == 2"), std::string::npos) << recorder.records[0].text;
}

}  // namespace
