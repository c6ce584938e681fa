/*
 * Exercises the streaming transport from pure calculation up to whole downloads. The first tests
 * need no peer: they check range planning, block verification and the byte bookkeeping of a
 * transfer callback. The fixture tests then run Fetch and DownloadURL against local HTTP peers
 * whose journals show which requests were really sent, while file locations are read inside a
 * scoped world. Settings, the on/off switch, the manifest and the pauses are process-wide, so the
 * fixture resets them around its tests. Failures are read back from the calling thread's error
 * chain, so a check must follow the failing call on the same thread.
 */
#include "legacy/streaming/transport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/inode_registry.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/streaming/http_source.h"
#include "legacy/streaming/stored_parts_for_tests.h"
#include "platform/core/world.h"
#include "testing/collector.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace {

using namespace Velmora::Streaming;
using namespace Velmora::Streaming::Transport;
using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;
using thalgrim::testing::PatternData;
using thalgrim::testing::StoredParts;
using thalgrim::testing::StoredStream;


// The newest message on the thread's error chain, and its code and category.
struct LastError {
    std::string text;
    uint32_t code = 0, category = 0;
};
// Copies the head of the chain into a value, so a test can keep it while later calls add errors.
// Without a record or chain the result is empty text with code 0 and category 0; a null message
// becomes empty text, because a std::string cannot be built from a null pointer.
LastError Newest() {
    LastError e;
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    if (record != nullptr && record->chain != nullptr) {
        e.text = record->chain->message != nullptr ? record->chain->message : "";
        e.code = record->chain->code;
        e.category = record->chain->category;
    }
    return e;
}

std::vector<std::string> Ranges(const HttpPeer& peer) {
    std::vector<std::string> out;
    for (const auto& r : peer.Journal()) out.push_back(r.target + " " + r.Header("Range"));
    return out;
}

// ---- planning and checking, without a peer ------------------------------------------------------

TEST(StreamingTransportPlan, RangesCoverWholeBlocksOfEveryPartTouched) {
    using Manifests::BlockLayout;
    // first and last are inclusive positions in the stored part file, digests included, whereas
    // length counts only the wanted file bytes. For one 4-byte block, 0 to 35 is 36 stored bytes,
    // of which perhaps 2 are wanted.
    struct Expected {
        std::string path;
        uint64_t first, last, length;
    };
    struct Case {
        const char* what;
        std::optional<BlockLayout> layout;
        uint64_t size, offset;
        uint32_t count;
        uint64_t skip;
        std::vector<Expected> ranges;
    };
    // Blocks of 4, parts of 8 data bytes: part files of 8 + 2 x 32 = 72 stored bytes.
    const BlockLayout small{4, 8};
    // A stored block takes 4 + 32 = 36 bytes. In "two parts", file bytes 5 to 14 start in block 1
    // of part 0, stored at 36-71, which gives 3 wanted bytes (5, 6, 7) and skip 5 - 4 = 1; the
    // other 7 need both blocks of part 1. In "short last block", an 18-byte file leaves 2 bytes
    // for part 2, so its stored block ends at 2 + 32 - 1 = 33.
    const Case cases[] = {
        {"no layout", std::nullopt, 100, 10, 20, 0, {{"f", 10, 29, 20}}},
        {"one block", small, 20, 1, 2, 1, {{"f.0", 0, 35, 2}}},
        {"two parts", small, 20, 5, 10, 1, {{"f.0", 36, 71, 3}, {"f.1", 0, 71, 7}}},
        {"short last block", small, 18, 16, 2, 0, {{"f.2", 0, 33, 2}}},
        {"three parts", small, 20, 7, 13, 3, {{"f.0", 36, 71, 1}, {"f.1", 0, 71, 8}, {"f.2", 0, 35, 4}}},
    };
    for (const Case& c : cases) {
        std::vector<DownloadRange> ranges;
        // Starts at a value no case expects, so the "no layout" case shows that PlanRanges writes
        // 0 itself and does not leave the caller's value in place.
        uint64_t skip = 99;
        ASSERT_TRUE(PlanRanges(c.layout, "f", c.size, c.offset, c.count, ranges, skip)) << c.what;
        EXPECT_EQ(skip, c.skip) << c.what;
        ASSERT_EQ(ranges.size(), c.ranges.size()) << c.what;
        for (size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].path, c.ranges[i].path) << c.what;
            EXPECT_EQ(ranges[i].first, c.ranges[i].first) << c.what << " " << i;
            EXPECT_EQ(ranges[i].last, c.ranges[i].last) << c.what << " " << i;
            EXPECT_EQ(ranges[i].length, c.ranges[i].length) << c.what << " " << i;
        }
    }
    std::vector<DownloadRange> ranges;
    uint64_t skip = 0;
    // Zero and negative sizes cannot be divided into blocks, and a part of 6 bytes would cut a
    // 4-byte block in two, leaving its digest without a whole block in either file.
    for (BlockLayout bad : {BlockLayout{0, 8}, BlockLayout{4, 0}, BlockLayout{-4, 8}, BlockLayout{4, 6}})
        EXPECT_FALSE(PlanRanges(bad, "f", 20, 0, 4, ranges, skip)) << bad.blockSize << "/" << bad.partSize;
    // 18 + 4 = 22 lies past the 20 bytes of the file; the request is refused rather than shortened
    // to the 2 bytes that exist.
    EXPECT_FALSE(PlanRanges(small, "f", 20, 18, 4, ranges, skip)) << "beyond the end";
    EXPECT_FALSE(PlanRanges(std::nullopt, "f", 20, 0, 0, ranges, skip)) << "nothing asked";
}

TEST(StreamingTransportPlan, BlockCheckKeepsOnlyTheBytesOfGoodBlocks) {
    const std::string data = PatternData(10);
    std::string body = StoredStream(data, 4);
    // Ten bytes in blocks of 4 make blocks of 4, 4 and 2 bytes, each with its own 32-character
    // digest, so 106 bytes are stored. After verification only the 10 data bytes remain, in the
    // same string.
    ASSERT_EQ(body.size(), 10u + 3 * 32);
    EXPECT_TRUE(VerifyBlocks(body, 4));
    EXPECT_EQ(body, data);

    // Digest text in capitals is accepted when it names the same digest.
    std::string capitals = StoredStream(data, 4);
    // Digests start 36 bytes apart, after each 4-byte block. The last block has only 2 bytes, so
    // its digest lies at 74-105 and the pass from 76 would run to 107; the size check in the inner
    // loop stops it at the end of the string.
    for (size_t at = 4; at < capitals.size(); at += 36)
        for (size_t i = at; i < at + 32 && i < capitals.size(); ++i)
            capitals[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitals[i])));
    EXPECT_TRUE(VerifyBlocks(capitals, 4));
    EXPECT_EQ(capitals, data);

    // Each damaged copy starts from a good stream, so one change alone accounts for the refusal.
    // Stored positions are 0-3 for block 0, 4-35 for its digest, 36-39 for block 1 and 40-71 for
    // its digest.
    std::string flipped = StoredStream(data, 4);
    flipped[5] = flipped[5] == '0' ? '1' : '0';  // a digest character of block 0
    std::string changed = StoredStream(data, 4);
    changed[40] ^= 1;  // a byte of block 1
    std::string cut = StoredStream(data, 4);
    // The last block and its digest need 2 + 32 = 34 bytes; 33 are left.
    cut.resize(cut.size() - 1);
    std::string notHex = StoredStream(data, 4);
    notHex[4] = 'g';
    std::string empty;
    // As long as one digest, but with no block bytes in front of it that it could belong to.
    std::string digestOnly(32, 'a');
    for (std::string* bad : {&flipped, &changed, &cut, &notHex, &empty, &digestOnly})
        EXPECT_FALSE(VerifyBlocks(*bad, 4));
}

TEST(StreamingTransportCallback, KeepsOnlyTheRangeAndCountsCancelledAsDone) {
    std::string body;
    TransportHttpCallback callback(&body);
    // Both ends are inclusive, so 100 to 109 is a range of 10 bytes and GetRange must hand back
    // the same pair.
    callback.SetRange(100, 109);
    int64_t first = 0, last = 0;
    callback.GetRange(&first, &last);
    EXPECT_EQ(first, 100);
    EXPECT_EQ(last, 109);
    // The status has to arrive before the data, because it decides where the body starts: with 206
    // the first byte received is byte 100 of the file, so nothing is skipped.
    callback.OnStatusCode(206);
    EXPECT_TRUE(callback.OnData("0123456", 7));
    EXPECT_FALSE(callback.IsCancelled());
    // 7 bytes are already held, so 3 of these 6 complete the range and the rest are dropped.
    // OnData still returns true; the wish to stop shows through IsCancelled, which the downloader
    // polls.
    EXPECT_TRUE(callback.OnData("789abc", 6));  // three bytes too many
    EXPECT_TRUE(callback.IsCancelled());
    EXPECT_EQ(body, "0123456789");
    EXPECT_EQ(callback.Received(), 10u);
    // Stopping early makes the downloader report a cancelled transfer even though the whole range
    // arrived, so this result has to count as success.
    callback.OnComplete(Velmora::URL::URL_RESULT_CANCELLED);
    EXPECT_TRUE(callback.Succeeded());
    // The body still holds the full range here, yet each of these results clears success. The
    // result of the latest OnComplete decides, not the bytes received.
    for (auto result : {Velmora::URL::URL_RESULT_FAILED, Velmora::URL::URL_RESULT_TIMED_OUT,
                        Velmora::URL::URL_RESULT_NOT_FOUND, Velmora::URL::URL_RESULT_LENGTH_MISMATCH}) {
        callback.OnComplete(result);
        EXPECT_FALSE(callback.Succeeded()) << result;
    }
    callback.OnComplete(Velmora::URL::URL_RESULT_OK);
    EXPECT_TRUE(callback.Succeeded());

    // A server that ignores the range answers 200 with the whole body: the bytes before the
    // range are dropped, not taken for the range's.
    callback.Reset();
    EXPECT_TRUE(body.empty());
    // With status 200 the body starts at byte 0 of the file, so 3 bytes must be dropped first.
    // "01" goes completely, then "2" from the next chunk; "345" is kept and "678" lies past the
    // range. The skip therefore has to carry over from one OnData call to the next.
    callback.SetRange(3, 5);
    callback.OnStatusCode(200);
    callback.OnData("01", 2);
    callback.OnData("2345678", 7);
    EXPECT_EQ(body, "345");

    // A null pointer, not an empty string, stands for no credentials. Once set, the value is
    // "Basic " followed by the Base64 form of "user:pass".
    EXPECT_EQ(callback.GetAuthorization(), nullptr);
    callback.SetCredentials("user", "pass");
    EXPECT_STREQ(callback.GetAuthorization(), "Basic dXNlcjpwYXNz");
}

// ---- downloads from the peer --------------------------------------------------------------------

class StreamingTransportTest : public ::testing::Test {
protected:
    // Settings are replaced as a whole, so no user, root or synchronous flag from an earlier test
    // remains. The server list is reference counted: the fixture holds one reference until
    // TearDown, which keeps the raw pointer in each request valid for the length of the test.
    void SetUp() override {
        legacy_test::ShortenPauses();
        GetSettings() = Settings();
        list_ = new Velmora::URL::ServerList();
        list_->AddRef();
    }
    // Undoes what a test may have changed process-wide, including a transport that was switched
    // off. Deleting the manifest ends the life of the items in it, so references to them must not
    // be used after the test body.
    void TearDown() override {
        list_->Release();
        GetSettings() = Settings();
        SetTransportEnabled(true);
        legacy_test::RestorePauses();
        DeleteStreamingManifest();
    }
    // Adds the peer's address to the shared list on each call and builds a request for one path
    // below it. url holds the full location, which also appears in error texts, while relativePath
    // is what the server list is asked for. retries is the total number of attempts: 2 allows two
    // requests and 0 allows none.
    DownloadRequest Request(const HttpPeer& peer, const std::string& path, int32_t retries,
                            std::optional<Manifests::BlockLayout> layout = std::nullopt) {
        list_->AddServer(peer.Url("/"), std::string(), 10);
        DownloadRequest request;
        request.blockLayout = layout;
        request.url = peer.Url("/") + path;
        request.relativePath = path;
        request.retryLimit = retries;
        request.serverList = list_;
        return request;
    }
    // Publishes part i under the path with "." and i appended, the names PlanRanges gives to part
    // files, such as "/d/game.dat.0".
    void ServeParts(HttpPeer& peer, const std::string& path, const std::vector<std::string>& parts) {
        for (size_t i = 0; i < parts.size(); ++i) peer.Serve("/" + path + "." + std::to_string(i), HttpPeer::Bytes(parts[i]));
    }

    // Being a member, the world exists before SetUp runs and is destroyed only after TearDown has
    // finished.
    thalgrim::testing::ScopedWorld world_;
    Velmora::URL::ServerList* list_ = nullptr;
};

TEST_F(StreamingTransportTest, PlainRangeIsOneRangedRequest) {
    HttpPeer peer;
    const std::string data = PatternData(5000);
    peer.Serve("/files/plain.bin", HttpPeer::Bytes(data));
    std::string out(1000, '\0');
    ASSERT_TRUE(Fetch(Request(peer, "files/plain.bin", 3), out.data(), data.size(), 1234, 1000));
    EXPECT_EQ(out, data.substr(1234, 1000));
    // The last byte is 1234 + 1000 - 1 = 2233, since HTTP ranges include both ends.
    EXPECT_EQ(Ranges(peer), std::vector<std::string>{"/files/plain.bin bytes=1234-2233"});
    // Synchronous transfers: the transport waits for the completion itself.
    GetSettings().synchronous = true;
    std::string again(10, '\0');
    // Asks for the final 10 of 5000 bytes, so the range ends exactly on the last byte of the file.
    ASSERT_TRUE(Fetch(Request(peer, "files/plain.bin", 1), again.data(), data.size(), 4990, 10));
    EXPECT_EQ(again, data.substr(4990, 10));
}

TEST_F(StreamingTransportTest, BlockCheckedFileReadsAcrossPartFiles) {
    HttpPeer peer;
    const std::string data = PatternData(3 * 16384 + 500);
    // Each stored block is 16384 + 32 = 16416 bytes. Part 0 holds two of them; part 1 holds one
    // and then the 500-byte rest with its digest, 16416 + 532 = 16948 bytes.
    const Manifests::BlockLayout layout{16384, 2 * 16384};  // part files of two blocks
    const auto parts = StoredParts(data, layout.blockSize, layout.partSize);
    ASSERT_EQ(parts.size(), 2u);
    ServeParts(peer, "d/game.dat", parts);
    // From inside block 1 to inside block 3: the tail of part 0 and the whole of part 1.
    const uint64_t offset = 16384 + 100, count = 2 * 16384 + 300;
    std::string out(count, '\0');
    ASSERT_TRUE(DownloadURL(Request(peer, "d/game.dat", 3, layout), out.data(), data.size(), offset, int32_t(count)));
    EXPECT_EQ(out, data.substr(offset, count));
    // Block 1 occupies 16416-32831 of part 0. The wanted bytes end at file position 49552, 100
    // before the end of the file, but the last block is still fetched to its end at 16947 because
    // its digest covers the whole block.
    const std::vector<std::string> expected = {"/d/game.dat.0 bytes=16416-32831", "/d/game.dat.1 bytes=0-16947"};
    EXPECT_EQ(Ranges(peer), expected);
}

TEST_F(StreamingTransportTest, BadDigestIsRetriedThenSucceeds) {
    HttpPeer peer;
    const std::string data = PatternData(16384 + 10);
    const Manifests::BlockLayout layout{16384, 16384};
    auto parts = StoredParts(data, layout.blockSize, layout.partSize);
    std::string corrupt = parts[0];
    corrupt[16384] = corrupt[16384] == 'f' ? 'e' : 'f';  // the first digest character
    // The first answer carries the damaged digest and the second the good part, so success proves
    // that a failed block check leads to a new request. Both requests ask for the same complete
    // block, 0-16415, although only 200 bytes of it are wanted.
    peer.ServeSequence("/c.bin.0", {HttpPeer::Bytes(corrupt), HttpPeer::Bytes(parts[0])});
    std::string out(200, '\0');
    ASSERT_TRUE(DownloadURL(Request(peer, "c.bin", 3, layout), out.data(), data.size(), 50, 200));
    EXPECT_EQ(out, data.substr(50, 200));
    EXPECT_EQ(Ranges(peer), (std::vector<std::string>{"/c.bin.0 bytes=0-16415", "/c.bin.0 bytes=0-16415"}));

    // A digest that never matches: every attempt is made, then "MD5 check failed".
    peer.ClearJournal();
    peer.Serve("/bad.bin.0", HttpPeer::Bytes(corrupt));
    EXPECT_FALSE(DownloadURL(Request(peer, "bad.bin", 2, layout), out.data(), data.size(), 50, 200));
    EXPECT_EQ(peer.Journal().size(), 2u);
    const LastError e = Newest();
    // The message names the location of the file, without the ".0" of the part that failed, and
    // ends with the HTTP status. 206 shows that the transfer itself went well and only the check
    // refused the data.
    EXPECT_EQ(e.text, "MD5 check failed - " + peer.Url("/") + "bad.bin (206)");
    EXPECT_EQ(e.category, kCategoryTransport);
}

TEST_F(StreamingTransportTest, FailuresCarryTheirReasonAndTheTransferResult) {
    HttpPeer peer;
    const std::string data = PatternData(4000);
    // Answers with 50 bytes and status 206 whatever range is asked, so a request for 100 bytes
    // ends without a transfer error but with too little data.
    HttpReply shortRange = HttpPeer::Bytes(data.substr(0, 50), 206);
    shortRange.honourRanges = false;
    peer.Serve("/short.bin", shortRange);
    std::string out(100, '\0');

    // Retry limit 0: nothing is asked.
    EXPECT_FALSE(DownloadURL(Request(peer, "missing.bin", 0), out.data(), data.size(), 0, 100));
    // With no attempt made there is neither a reason nor a status, hence the general text and the
    // 0.
    EXPECT_EQ(Newest().text, "Unknown error - " + peer.Url("/") + "missing.bin (0)");
    EXPECT_TRUE(peer.Journal().empty());

    EXPECT_FALSE(DownloadURL(Request(peer, "missing.bin", 2), out.data(), data.size(), 0, 100));
    LastError e = Newest();
    EXPECT_EQ(e.text, "DownloadURL failed - File not found - " + peer.Url("/") + "missing.bin (404)");
    // The error code is the transfer's result value, not the HTTP status, which appears only in
    // the text.
    EXPECT_EQ(e.code, uint32_t(Velmora::URL::URL_RESULT_NOT_FOUND));
    EXPECT_EQ(e.category, kCategoryTransport);
    EXPECT_EQ(peer.Journal().size(), 2u);

    // A layout that cannot be used is refused before anything is asked.
    EXPECT_FALSE(DownloadURL(Request(peer, "bad.bin", 2, Manifests::BlockLayout{16384, 1000}), out.data(), data.size(),
                             0, 100));
    EXPECT_NE(Newest().text.find("block layout cannot be used"), std::string::npos);
    // Still the two requests for missing.bin, so the unusable layout cost no request.
    EXPECT_EQ(peer.Journal().size(), 2u);

    EXPECT_FALSE(DownloadURL(Request(peer, "short.bin", 1), out.data(), data.size(), 0, 100));
    EXPECT_EQ(Newest().text, "Downloaded smaller than expected - " + peer.Url("/") + "short.bin (206)");

    // Nothing listens: the transfer cannot connect.
    const std::string closed = "http://127.0.0.1:" + std::to_string(thalgrim::testing::Collector::ClosedPort()) + "/";
    // A list of its own, because list_ already names the running peer and the request could be
    // served from there. No answer arrives, so the status in the text stays 0.
    Velmora::URL::ServerList* nowhere = new Velmora::URL::ServerList();
    nowhere->AddRef();
    nowhere->AddServer(closed, std::string(), 10);
    DownloadRequest request{std::nullopt, closed + "x.bin", "x.bin", 1, nowhere};
    EXPECT_FALSE(DownloadURL(request, out.data(), data.size(), 0, 100));
    EXPECT_EQ(Newest().text, "DownloadURL failed - " + closed + "x.bin (0)");
    nowhere->Release();
}

TEST_F(StreamingTransportTest, ExtraBytesBeyondTheRangeAreKeptOut) {
    HttpPeer peer;
    const std::string data = PatternData(300000);
    // A server that sends from the asked offset to the end of the file whatever the range says.
    HttpReply tooLong = HttpPeer::Bytes(data.substr(1000), 206);
    tooLong.honourRanges = false;
    peer.Serve("/long.bin", tooLong);
    // One that ignores the range altogether and sends the whole file with 200.
    HttpReply whole = HttpPeer::Bytes(data);
    whole.honourRanges = false;
    peer.Serve("/whole.bin", whole);
    std::string out(100, '\0');
    // The answer holds 299000 bytes starting at the asked offset; the first 100 are the range and
    // the rest must not reach the caller's buffer. One attempt is allowed, so a retry cannot help.
    ASSERT_TRUE(DownloadURL(Request(peer, "long.bin", 1), out.data(), data.size(), 1000, 100));
    EXPECT_EQ(out, data.substr(1000, 100));
    // Here the wanted bytes come only after 250000 others, so the transport has to go by the
    // status 200 and count its way to the range.
    ASSERT_TRUE(DownloadURL(Request(peer, "whole.bin", 1), out.data(), data.size(), 250000, 100));
    EXPECT_EQ(out, data.substr(250000, 100));
}

TEST_F(StreamingTransportTest, CredentialsGoOverHttpsOnly) {
    GetSettings().user = "user";
    GetSettings().password = "pass";
    HttpPeer plain;
    plain.Serve("/f.bin", HttpPeer::Bytes(PatternData(100)));
    std::string out(10, '\0');
    // Plain http: refused before anything is sent.
    EXPECT_FALSE(Fetch(Request(plain, "f.bin", 3), out.data(), 100, 0, 10));
    EXPECT_EQ(Newest().category, kCategoryTransport);
    EXPECT_NE(Newest().text.find("https only"), std::string::npos);
    // A relative path that is itself a whole http:// URL would bypass the servers: refused too.
    HttpPeer tls(true);
    // Makes the peer's own CA certificate known to the HTTP layer; this must happen before the
    // first https transfer, or the peer's certificate could not be verified.
    platform::world::Set("wininet.ca_bundle", tls.CaPem());
    Velmora::URL::ServerList* secure = new Velmora::URL::ServerList();
    secure->AddRef();
    secure->AddServer(tls.Url("/", "localhost"), std::string(), 10);
    // The url begins with https, so a look at that field alone would let the request pass. The
    // relative path points at the plain peer, whose empty journal shows that the credentials were
    // not sent there.
    DownloadRequest bypass{std::nullopt, tls.Url("/", "localhost") + "x", plain.Url("/f.bin"), 1, secure};
    EXPECT_FALSE(Fetch(bypass, out.data(), 100, 0, 10));
    EXPECT_TRUE(plain.Journal().empty());

    // Over https the request carries them.
    tls.Serve("/f.bin", HttpPeer::Bytes(PatternData(100)));
    DownloadRequest request{std::nullopt, tls.Url("/", "localhost") + "f.bin", "f.bin", 2, secure};
    ASSERT_TRUE(Fetch(request, out.data(), 100, 5, 10));
    EXPECT_EQ(out, PatternData(100).substr(5, 10));
    // One entry also shows that the refused request above sent nothing to the TLS peer.
    ASSERT_EQ(tls.Journal().size(), 1u);
    EXPECT_EQ(tls.Journal()[0].Header("Authorization"), "Basic dXNlcjpwYXNz");

    // Without credentials plain http is fine and sends none.
    GetSettings().user.clear();
    ASSERT_TRUE(Fetch(Request(plain, "f.bin", 1), out.data(), 100, 0, 10));
    ASSERT_EQ(plain.Journal().size(), 1u);
    EXPECT_FALSE(plain.Journal()[0].HasHeader("Authorization"));
    secure->Release();
    platform::world::Set("wininet.ca_bundle", "");
}

TEST_F(StreamingTransportTest, FileLocationsReadOnlyBelowTheRoots) {
    ASSERT_TRUE(Velmora::File::CreateDirectory("C:\\mirror", false));
    ASSERT_TRUE(Velmora::File::CreateDirectory("C:\\mirror\\d", false));
    ASSERT_TRUE(Velmora::File::CreateDirectory("C:\\mirrored", false));
    const std::string data = PatternData(600);
    // The same data goes below the root, into a sibling folder and beside the root. Reading one of
    // the outer files would therefore succeed with matching bytes, so a refusal there comes from
    // the path check and not from a missing file.
    for (const char* path : {"C:\\mirror\\d\\f.bin", "C:\\mirrored\\f.bin", "C:\\secret.bin"}) {
        std::ofstream(world_.NativePath(std::u16string(path, path + std::strlen(path))), std::ios::binary) << data;
    }
    // True only when Fetch succeeds and the bytes match the pattern at that offset. The request
    // has no server list, which file locations do not need.
    auto fetch = [&](const std::string& url, uint64_t offset, int32_t count) {
        DownloadRequest request;
        request.url = url;
        std::string out(static_cast<size_t>(count), '\0');
        const bool ok = Fetch(request, out.data(), data.size(), offset, count);
        return ok && out == data.substr(static_cast<size_t>(offset), static_cast<size_t>(count));
    };
    // No roots configured: nothing is read.
    EXPECT_FALSE(fetch("file://C:\\mirror\\d\\f.bin", 0, 10));
    GetSettings().fileRoots = {"C:\\mirror\\"};
    EXPECT_TRUE(fetch("file://C:\\mirror\\d\\f.bin", 100, 50));
    // Scheme, drive and folder names match without regard to case, and forward slashes count as
    // separators.
    EXPECT_TRUE(fetch("FILE://c:/MIRROR/d/f.bin", 0, 600));
    struct Case {
        const char* url;
        const char* why;
    } refused[] = {
        {"file://C:\\secret.bin", "outside the roots"},
        {"file://C:\\mirrored\\f.bin", "a sibling whose name begins like the root"},
        {"file://C:\\mirror\\..\\secret.bin", "a .. segment"},
        {"file://C:/mirror/d/../../secret.bin", "a .. segment with slashes"},
        {"file://C:\\mirror", "the root itself"},
        {"file://C:\\mirror\\.\\d\\f.bin", "a . segment"},
        {"file://C:\\mirror\\d.\\f.bin", "a folder name Windows drops the final dot of"},
        {"file://C:\\mirror\\d\\NUL.bin", "a device name"},
        {"file://C:\\mirror\\d\\f.bin:stream", "a stream"},
        {"file://C:\\mirror\\d\\\\f.bin", "an empty component"},
        {"ftp://C:\\mirror\\d\\f.bin", "another scheme"},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(fetch(c.url, 0, 10)) << c.why;
        EXPECT_EQ(Newest().category, kCategoryTransport) << c.why;
    }
    // 590 + 20 = 610 is past the 600 bytes of the file; getting only the 10 that exist counts as
    // failure.
    EXPECT_FALSE(fetch("file://C:\\mirror\\d\\f.bin", 590, 20)) << "a short read";
    // The location is outside text: control characters reach the error chain escaped.
    EXPECT_FALSE(fetch("gopher://x\r\nInjected: 1", 0, 10));
    // Carriage return and line feed appear as \x0d and \x0a, so text from a location cannot start
    // a new line in a log.
    EXPECT_EQ(Newest().text, "Velmora::Streaming::Transport::Fetch - unsupported location: 'gopher://x\\x0d\\x0aInjected: 1'");
    // The location is one that was read successfully above, so only the switch can be the cause.
    // TearDown turns the transport on again.
    SetTransportEnabled(false);
    EXPECT_FALSE(fetch("file://C:\\mirror\\d\\f.bin", 0, 10)) << "transport off";
}

TEST_F(StreamingTransportTest, HttpSourceReadsThroughTheManifestAndDeactivatesOnFailure) {
    HttpPeer peer;
    const std::string data = PatternData(40000);
    peer.Serve("/game/data.bin", HttpPeer::Bytes(data));
    StreamingManifest& manifest = GetStreamingManifest();
    Manifests::ServerItem& server = manifest.AddServer("main", peer.Url("/"));
    // Allows a failed download to take this server out of use; maxRetry becomes the number of
    // attempts for one read.
    server.canDeactivate = 1;
    server.maxRetry = 2;
    // The manifest is keyed by the inode number of the local path, and the source is created with
    // that same id to find its entry.
    const uint32_t id = Velmora::Inode::GetInodeNumber("C:\\Game\\data.bin");
    Manifests::FileItem& file = manifest.files[id];
    // The relative URL is texts[1] followed by texts[0], giving "game/data.bin" below the server's
    // address.
    file.texts[0] = "data.bin";
    file.texts[1] = "game/";
    file.size = data.size();
    file.present = 1;

    Velmora::Storage::HttpSource source(id, data.size());
    EXPECT_EQ(source.Kind(), Velmora::Storage::kSourceKindHttp);
    std::string out(16384, '\0');
    ASSERT_TRUE(source.Read(out.data(), 16384, 16384));
    EXPECT_EQ(out, data.substr(16384, 16384));
    EXPECT_EQ(server.useCount.load(), 1);
    // 30000 + 16384 = 46384 exceeds the 40000 bytes of the file, so the read is refused instead of
    // returning a part.
    EXPECT_FALSE(source.Read(out.data(), 30000, 16384)) << "beyond the end";
    Velmora::Storage::ChunkRange range{0, 100, 1};
    EXPECT_FALSE(source.TrimPresentFront(range));
    EXPECT_FALSE(source.MeasureMissingRun(range));

    // The file goes away: both attempts fail, and the server is no longer chosen.
    peer.Serve("/game/data.bin", HttpPeer::Bytes("", 404));
    peer.ClearJournal();
    EXPECT_FALSE(source.Read(out.data(), 0, 100));
    EXPECT_EQ(peer.Journal().size(), 2u);
    EXPECT_EQ(server.active.load(), 0);
    // With its only server inactive, the URL has lost the server address and is just the relative
    // path. The next read fails on that without sending a request, so the journal stays at 2.
    EXPECT_EQ(GetFileURL(id), "game/data.bin");
    EXPECT_FALSE(source.Read(out.data(), 0, 100));
    EXPECT_EQ(peer.Journal().size(), 2u) << "a URL without a server is not fetched";

    // No manifest entry was made for this id, so there is no location to read from.
    Velmora::Storage::HttpSource unknown(id + 1000, 100);
    EXPECT_FALSE(unknown.Read(out.data(), 0, 10));
}

}  // namespace
