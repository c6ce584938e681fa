/*
 * Drives the chunked decoder with whole and split bodies and compares payload, end state and
 * consumed bytes with what is expected. A helper owns the feeding loop and gathers one outcome per
 * body for the tests to check; two tests also call the decoder directly, because they need the
 * exact byte counts of a single call. The table of bodies runs once in one piece and once byte by
 * byte, so a result that depends on where the input is cut shows up as a difference.
 */
#include "qdl_dl2/fetcher/chunked_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qdl::HTTPChunkedDecoder;

struct Outcome {
    bool ok = true;
    bool done = false;
    std::string payload;
    size_t unconsumed = 0;  // input left when decoding stopped
};

// Feeds the body in pieces of at most step bytes with the given output room per call; final is
// set on the last piece.
Outcome Decode(const std::string& body, size_t step, size_t room = 4096, bool final = false) {
    HTTPChunkedDecoder decoder;
    Outcome outcome;
    size_t at = 0;
    std::string out(room, '\0');
    // The count bounds a decoder that makes no progress, so such a test ends with a wrong outcome
    // instead of hanging.
    for (int calls = 0; calls < 100000; ++calls) {
        const size_t piece = std::min(step, body.size() - at);
        size_t inSize = piece, outSize = room;
        // Bytes left unconsumed are offered again, so the piece that reaches the end of the body
        // may be the last one several times.
        const bool last = at + piece == body.size();
        outcome.ok = decoder.Decode(body.data() + at, &inSize, out.data(), &outSize, final && last);
        EXPECT_LE(inSize, piece);
        EXPECT_LE(outSize, room);
        // The output is kept before the result is checked, since a failing call may still have
        // produced payload: the cut body in the test of final gives Do.
        outcome.payload.append(out.data(), outSize);
        at += inSize;
        if (!outcome.ok || decoder.IsDone()) break;
        // No bytes in or out at the end of the body means the decoder waits for input that will
        // not come. This ends the loop for a body that is incomplete but not malformed.
        if (inSize == 0 && outSize == 0 && last) break;
    }
    outcome.done = decoder.IsDone();
    EXPECT_EQ(decoder.IsFinished(), outcome.done);
    outcome.unconsumed = body.size() - at;
    return outcome;
}

const std::string kExample = "4\r\nDown\r\n5\r\nloads\r\n0\r\n\r\n";

TEST(HTTPChunkedDecoder, DecodesAnySplit) {
    // Step 7 cuts the 24 bytes right after Down and before the line end of that chunk; step 1 cuts
    // inside each line end.
    for (const size_t step : {kExample.size(), size_t{1}, size_t{2}, size_t{7}}) {
        const Outcome outcome = Decode(kExample, step);
        EXPECT_TRUE(outcome.ok) << step;
        EXPECT_TRUE(outcome.done) << step;
        EXPECT_EQ(outcome.payload, "Downloads") << step;
        EXPECT_EQ(outcome.unconsumed, 0u) << step;
    }
}

// Sixteen hex digits fit into 64 bits, while 1 followed by sixteen zeros is one more than a
// uint64_t holds. For a body that fails, the payload is what was decoded before the failure.
TEST(HTTPChunkedDecoder, Bodies) {
    const std::string chunk26(26, 'z');
    const struct {
        const char* name;
        std::string body;
        bool ok;
        bool done;
        std::string payload;
    } cases[] = {
        {"extension", "1a;name=value\r\n" + chunk26 + "\r\n0\r\n\r\n", true, true, chunk26},
        {"bare LF", "4\nDown\n0\n\n", true, true, "Down"},
        {"trailer", "4\r\nDown\r\n0\r\nX: y\r\n\r\n", true, true, "Down"},
        {"leading zeros", "000000000000000000001\r\nD\r\n0\r\n\r\n", true, true, "D"},
        {"sixteen digits", "000000000000000f\r\n", true, false, ""},
        {"seventeen digits", "10000000000000000\r\n", false, false, ""},
        {"white space only", "4\r\nDown\r\n   \r\n\r\n", false, false, "Down"},
        {"empty size line", "\r\n", false, false, ""},
        {"junk after size", "4 x\r\nDown\r\n", false, false, ""},
        {"two CRs", "4\r\nDown\r\r\n", false, false, "Down"},
        {"data without its line end", "4\r\nDown5\r\nloads\r\n0\r\n\r\n", false, false, "Down"},
        {"CR then data", "4\r\nDown\rX\r\n", false, false, "Down"},
        {"size line after a CR", "4\r\nDown\r\n\r\v5\r\nloads\r\n0\r\n\r\n", true, true, "Downloads"},
        {"line end twice", "4\r\nDown\r\n\r\n0\r\n\r\n", false, false, "Down"},
        {"size line of 300 bytes", "4;" + std::string(298, 'e') + "\r\nDown\r\n0\r\n\r\n", false, false, ""},
    };
    for (const auto& c : cases) {
        for (const size_t step : {c.body.size(), size_t{1}}) {
            const Outcome outcome = Decode(c.body, step);
            EXPECT_EQ(outcome.ok, c.ok) << c.name << " step " << step;
            EXPECT_EQ(outcome.done, c.done) << c.name << " step " << step;
            EXPECT_EQ(outcome.payload, c.payload) << c.name << " step " << step;
        }
    }
}

TEST(HTTPChunkedDecoder, FinalOnAnIncompleteBodyFails) {
    const Outcome cut = Decode("4\r\nDo", 100, 4096, true);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.payload, "Do");
    const Outcome whole = Decode(kExample, 100, 4096, true);
    EXPECT_TRUE(whole.ok);
    EXPECT_TRUE(whole.done);
}

TEST(HTTPChunkedDecoder, OutputRoomSmallerThanAChunk) {
    HTTPChunkedDecoder decoder;
    char out[3];
    // The room of 3 bytes stops the call inside the first chunk: 3 bytes of size line and 3 of
    // payload make 6 consumed.
    size_t inSize = kExample.size(), outSize = sizeof out;
    ASSERT_TRUE(decoder.Decode(kExample.data(), &inSize, out, &outSize, false));
    EXPECT_EQ(std::string(out, outSize), "Dow");
    EXPECT_EQ(inSize, 6u) << "only the size line and what was passed on are consumed";
    EXPECT_FALSE(decoder.IsDone());
    EXPECT_EQ(Decode(kExample, 100, 3).payload, "Downloads");
    EXPECT_EQ(Decode(kExample, 1, 1).payload, "Downloads");
}

TEST(HTTPChunkedDecoder, StopsAtTheEndOfTheBody) {
    const std::string next = kExample + "HTTP/1.1 200 OK\r\n";
    HTTPChunkedDecoder decoder;
    char out[64];
    size_t inSize = next.size(), outSize = sizeof out;
    ASSERT_TRUE(decoder.Decode(next.data(), &inSize, out, &outSize, false));
    EXPECT_TRUE(decoder.IsDone());
    EXPECT_EQ(inSize, kExample.size()) << "the bytes after the body are left to the caller";
}

}  // namespace
