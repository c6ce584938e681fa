/*
 * Checks the content fetchers and the download sink without a network. The fixture makes a small
 * build whose pieces name one another by hash, keeps the served bytes in a map by path, and has a
 * fake downloader answer from that map, altering, cutting or holding replies as the test asks. A
 * test sets those tables, calls a fetcher, and compares the result code with the number of
 * requests seen, which tells a retried failure from a final one. The build configuration is
 * fetched before the encoding table, and the table before the manifest. The sink tests use no
 * downloader: they call Init, Begin, Content and End by hand, some with WriteFile faults, one with
 * network and reader on separate threads.
 */
#include "qdl_vesp/source/user/tools/content_fetch.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"
#include "qdl_vesp/source/game/encoding/block_fixtures_for_tests.h"
#include "qdl_vesp/source/game/encoding/encoding_fixtures_for_tests.h"
#include "qdl_vesp/source/tools/manifest_fixtures_for_tests.h"
#include "qdl_vesp/source/user/tools/fake_downloader_for_tests.h"
#include "qdl_vesp/source/user/tools/post_work.h"
#include "platform/core/faults.h"
#include "testing/world.h"

namespace {

namespace cu = vesp_ContainerlessUpdate;
namespace fx = vesp::fixtures;
using vesp::Key;
using vesp::test::FakeDownloader;

// Takes the raw digest bytes, not hex text, and reads 16 of them unchecked, so the string must
// hold at least that many.
Key KeyOf(const std::string& digest) { return Key(reinterpret_cast<const uint8_t*>(digest.data()), 16); }
// Copies by iterator range, so zero bytes inside binary data are kept.
std::string Text(const vesp::test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A build on a fake content server: build and CDN configuration, an encoding table and an install
// manifest that lists many similar names (it compresses far better than 2:1).
class Fetching : public ::testing::Test {
protected:
    // Works from the inside out, because a piece can be named only once its bytes are final: the
    // manifest gives the keys for the encoding table, the table gives the keys and sizes for the
    // build configuration, and that text gives the build key. A change to an inner piece must come
    // before the hashes taken from it.
    void SetUp() override {
        std::vector<vesp::test::FixtureEntry> entries;
        for (int i = 0; i < 400; ++i) {
            // Only the number in the name differs between entries. The repetition is what gives
            // the manifest the high compression ratio that a later test asserts.
            entries.push_back({"data/levels/level" + std::to_string(i) + ".pak", vesp::test::Bytes(16, 0x11), 1000});
        }
        manifest_ = Text(vesp::test::BinaryManifest({{"Windows", 1, {0, 1, 2}}}, entries));
        manifestFrame_ = fx::Frame({fx::Zlib(manifest_, 9)});
        // The content key is the MD5 of the decoded manifest, while the encoding key is computed
        // from the frame that is actually served. The fetchers ask for data by the second and
        // check the result against the first.
        installCKey_ = KeyOf(fx::Md5(manifest_));
        installEKey_ = KeyOf(fx::FrameKey(manifestFrame_));

        vesp::test::EncodingFixture encoding;
        encoding.eSpecs = {"z"};
        encoding.ownESpec = "z";
        // The one entry ties the manifest's content key and decoded size to its encoding key. The
        // page below ties that encoding key to the size of the frame, which is the limit a
        // server's announced size is held to.
        encoding.cePages = {{{installCKey_, manifest_.size(), {installEKey_}}}};
        encoding.ePages = {{{installEKey_, 0, manifestFrame_.size()}}};
        encodingTable_ = Text(encoding.Build());
        // Kept so that a test can change a byte inside the C/E index without working out the
        // layout itself.
        cePageIndexOffset_ = encoding.CEIndexOffset();
        // Stored plain, so a table with one byte changed keeps its size.
        const std::string tableFrame = fx::Frame({fx::Plain(encodingTable_)});

        // Nothing is served for this archive key. The configuration can still be fetched, since
        // the tests here read the list of archives but not the archives.
        const std::string cdn = "archives = " + std::string(32, 'a') + "\narchives-index-size = 100\n";
        cdnKey_ = KeyOf(fx::Md5(cdn));
        // Keys and sizes come in pairs, decoded first and encoded second. The encoding table's
        // frame key is therefore the second value of its line, which tests read back as
        // encoding[1].
        const std::string build = "root = " + std::string(32, 'b') + "\nencoding = " + fx::Hex(fx::Md5(encodingTable_)) +
                                  " " + fx::Hex(fx::FrameKey(tableFrame)) + "\nencoding-size = " +
                                  std::to_string(encodingTable_.size()) + " " + std::to_string(tableFrame.size()) +
                                  "\ninstall = " + installCKey_.ToHexString() + " " + installEKey_.ToHexString() +
                                  "\ninstall-size = " + std::to_string(manifest_.size()) + " " +
                                  std::to_string(manifestFrame_.size()) + "\n";
        // Configurations are served as bare text without a frame, so the plain MD5 of the text is
        // the key.
        buildKey_ = KeyOf(fx::Md5(build));

        Serve("config", buildKey_, build);
        Serve("config", cdnKey_, cdn);
        Serve("data", KeyOf(fx::FrameKey(tableFrame)), tableFrame);
        Serve("data", installEKey_, manifestFrame_);

        // The script reads the fixture's maps and flags at the time of the request, so a test may
        // change them after SetUp and the next request sees it. Attempts count from 0 for a path.
        fake_ = std::make_shared<FakeDownloader>([this](const qdl::DownloadRequest& request, int attempt) {
            FakeDownloader::Reply reply;
            // GetPath may give null, from which no std::string can be built, hence the fallback.
            const auto found = bodies_.find(request.path.GetPath() ? request.path.GetPath() : "");
            if (found == bodies_.end()) {
                reply.status = qdl::DOWNLOAD_ERR_NOT_AVAILABLE;
                return reply;
            }
            reply.body = found->second;
            const auto corrupt = corruptions_.find(found->first);
            // Flipping bits keeps the length, so the announced sizes still fit and only a check of
            // the bytes can notice. With a count of 2, attempts 0 and 1 are altered and attempt 2
            // is intact. The body must not be empty.
            if (corrupt != corruptions_.end() && attempt < corrupt->second) reply.body[reply.body.size() / 2] ^= 0x5A;
            const auto cut = cuts_.find(found->first);
            // Independent of the corruption above: the first number of the pair limits the
            // attempts, the second is the byte count after which the reply fails.
            if (cut != cuts_.end() && attempt < cut->second.first) reply.failAfter = cut->second.second;
            reply.reportSize = reportSizes_;
            reply.hold = hold_;
            return reply;
        });
        // The parameters have to be complete before the state is constructed from them on the next
        // line.
        params_.reporter = &reporter_;
        state_ = std::make_unique<vesp::ContainerlessUpdateState>(params_);
        state_->SetDownloader(fake_);
        // Must equal the prefix used in Path(). If the two differ, no request finds its body and
        // each one is answered as not available.
        state_->m_cdnPath = "tpr/game";
        state_->m_buildKey = buildKey_;
        state_->m_cdnKey = cdnKey_;
    }
    std::string Path(const char* type, const Key& key, const char* suffix = nullptr) const {
        // Uses the same URL builder as the fetchers, so the keys of bodies_ match the requested
        // paths. The literal layout is pinned separately by the ContentUrl test.
        return cu::BuildContentUrl("tpr/game", type, key, suffix);
    }
    // Serving the same type and key again replaces the earlier body, which is how a test puts
    // wrong bytes under a key that is already referenced.
    void Serve(const char* type, const Key& key, const std::string& body) { bodies_[Path(type, key)] = body; }
    size_t RequestsFor(const std::string& path) {
        size_t n = 0;
        // Adds 1 for a matching path and 0 otherwise, over all requests since the fake was made,
        // retries included.
        for (const auto& seen : fake_->Requests()) n += seen.path == path;
        return n;
    }
    // Fetches the loose file into "C:/game/file.bin" (the folder must exist) and checks the
    // result, the requests it took, the file's bytes when it succeeded, and that the folder holds
    // nothing else.
    void ExpectLooseFetch(const Key& contentKey, const Key& eKey, const std::string& frame, const std::string& content,
                          vesp::ResultCode result, size_t requests) {
        const std::string folder = world_.NativePath(u"C:\\game");
        std::filesystem::create_directories(folder);
        // The fake's list grows over the whole test, so the difference is taken to let one test
        // call this helper repeatedly.
        const size_t before = fake_->Requests().size();
        {
            // The inner scope drops this reference to the handler before the file is read back and
            // the folder is listed.
            vmr::intrusive_ptr<vesp::FileBufferHandler> file(
                new vesp::FileBufferHandler("C:/game/file.bin", false, 0, false));
            EXPECT_EQ(cu::FetchLooseFile(*state_, contentKey, eKey, frame.size(), content.size(), *file), result);
        }
        EXPECT_EQ(fake_->Requests().size() - before, requests);
        if (result == vesp::E_SUCCESS) {
            std::ifstream in(folder + "/file.bin", std::ios::binary);
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
            // data.
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
        }
        // An empty folder passes too, as a failed fetch may leave no file at all. What fails is
        // any other name, such as a leftover temporary file.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().filename(), "file.bin");
        }
    }
    // Build configuration, then the encoding table.
    void LoadTable() {
        // Comes first because the table's keys and sizes are read from the configuration this call
        // stores in the state.
        ASSERT_EQ(cu::FetchBuildConfig(*state_), vesp::E_SUCCESS);
        ASSERT_EQ(cu::FetchEncodingTable(*state_, &table_), vesp::E_SUCCESS);
    }

    // Tallies the reports whose count is 1 and ignores the others. The mutex lets reports arrive
    // on a different thread from the test's, so a test must hold it as well when it reads chunks.
    struct Reporter : vesp::ContainerlessReporter {
        std::mutex mutex;
        std::map<int, int> chunks;  // stage -> chunk reports
        bool OnProgress(int stage, const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t count) override {
            std::lock_guard<std::mutex> lock(mutex);
            if (count == 1) ++chunks[stage];
            return true;
        }
    } reporter_;
    thalgrim::testing::ScopedWorld world_;
    std::string manifest_, manifestFrame_, encodingTable_;
    uint64_t cePageIndexOffset_ = 0;
    Key installCKey_, installEKey_, buildKey_, cdnKey_;
    std::map<std::string, std::string> bodies_;
    // Path -> how many of the first attempts get an altered body. A count at or below the attempts
    // already made has no effect.
    std::map<std::string, int> corruptions_;
    std::map<std::string, std::pair<int, uint64_t>> cuts_;  // path -> attempts that fail, after how many bytes
    // This flag and hold_ are copied into each reply found in bodies_, so they apply to all served
    // paths at once.
    bool reportSizes_ = true;
    bool hold_ = false;
    std::shared_ptr<FakeDownloader> fake_;
    vesp::ContainerlessUpdateParams params_;
    // Members are destroyed in reverse order, so the state goes before fake_, before the maps the
    // fake's script reads, and before reporter_, to which params_ points.
    std::unique_ptr<vesp::ContainerlessUpdateState> state_;
    cu::LoadedEncodingTable table_;
};

TEST(ContentUrl, PathsOfEachType) {
    // The length is passed explicitly so that the string is exactly the 16 bytes KeyOf reads.
    const Key key = KeyOf(std::string("\xab\xcd\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 16));
    // The first two bytes, ab and cd, become two folder levels and are still repeated in the full
    // lower-case name. A null suffix adds nothing.
    EXPECT_EQ(cu::BuildContentUrl("tpr/game", "config", key, nullptr), "tpr/game/config/ab/cd/abcd0102030405060708090a0b0c0d0e");
    EXPECT_EQ(cu::BuildContentUrl("tpr/game", "data", key, ".index"),
              "tpr/game/data/ab/cd/abcd0102030405060708090a0b0c0d0e.index");
}

TEST_F(Fetching, LoadsConfigurationsTableAndAWellCompressedManifest) {
    ASSERT_EQ(cu::FetchBuildConfig(*state_), vesp::E_SUCCESS);
    ASSERT_EQ(cu::FetchCdnConfig(*state_), vesp::E_SUCCESS);
    EXPECT_EQ(state_->m_cdnConfig.archives.size(), 1u);
    ASSERT_EQ(cu::FetchEncodingTable(*state_, &table_), vesp::E_SUCCESS);
    // Far better than 2:1: room for twice the encoded size would not hold it.
    ASSERT_GT(manifest_.size(), 5 * manifestFrame_.size());
    vesp::InstallManifest manifest;
    ASSERT_EQ(cu::FetchInstallManifest(*state_, *table_.table, &manifest), vesp::E_SUCCESS);
    ASSERT_EQ(manifest.m_numEntries, 400u);
    EXPECT_EQ(manifest.m_entries[7].name, "data/levels/level7.pak");
    // One request for each of the two configurations, the table and the manifest: nothing was
    // retried or fetched twice.
    EXPECT_EQ(fake_->Requests().size(), 4u);
    std::lock_guard<std::mutex> lock(reporter_.mutex);
    for (int stage : {vesp::CU_STAGE_BUILD_CONFIG, vesp::CU_STAGE_CDN_CONFIG, vesp::CU_STAGE_ENCODING_TABLE,
                      vesp::CU_STAGE_INSTALL_MANIFEST}) {
        // Indexing the map creates a zero for a stage that never reported, so a silent stage fails
        // here instead of going unnoticed.
        EXPECT_GE(reporter_.chunks[stage], 2) << stage;
    }
}

TEST_F(Fetching, CorruptResponsesAreRetriedSixTimes) {
    LoadTable();
    const std::string path = Path("data", installEKey_);
    // Attempts 0 and 1 are altered and attempt 2 passes. That makes three requests and two retry
    // records, but a single finished record, since only the last retry succeeded.
    corruptions_[path] = 2;
    {
        qdl::test_support::DiagRecorder recorder;
        vesp::InstallManifest manifest;
        EXPECT_EQ(cu::FetchInstallManifest(*state_, *table_.table, &manifest), vesp::E_SUCCESS);
        EXPECT_EQ(recorder.Count("Retry request: '" + path + "' (0, "), 2u);
        EXPECT_EQ(recorder.Count("A retried request is finished: " + path + " (0, "), 1u);
        EXPECT_EQ(RequestsFor(path), 3u);
        // The retried requests say so.
        const auto requests = fake_->Requests();
        // Masked with the flag itself, so other flags on the request do not matter.
        EXPECT_EQ(requests.back().flags & qdl::DOWNLOAD_FLAG_RETRY, qdl::DOWNLOAD_FLAG_RETRY);
    }
}

TEST_F(Fetching, EveryAttemptCorruptEndsWithDataError) {
    LoadTable();
    const std::string path = Path("data", installEKey_);
    // Covers attempts 0 to 5, the whole allowance. The first request is not a retry, hence six
    // requests but five retry records. The result is a data error, not unavailability, because the
    // downloads themselves succeeded.
    corruptions_[path] = 6;
    qdl::test_support::DiagRecorder recorder;
    vesp::InstallManifest manifest;
    EXPECT_EQ(cu::FetchInstallManifest(*state_, *table_.table, &manifest), vesp::E_DATA_ERROR);
    EXPECT_EQ(RequestsFor(path), 6u);
    EXPECT_EQ(recorder.Count("Retry request: '" + path), 5u);
}

TEST_F(Fetching, EncodingTableMustMatchItsContentKey) {
    std::string changed = encodingTable_;
    changed[cePageIndexOffset_ + 3] ^= 0x01;  // a byte of the C/E index
    // A new frame is built around the changed table, instead of damaging the existing frame.
    const std::string frame = fx::Frame({fx::Plain(changed)});
    // Needed before the next line, which reads the table's encoding key from the loaded
    // configuration. The changed frame then replaces the good one under that key.
    ASSERT_EQ(cu::FetchBuildConfig(*state_), vesp::E_SUCCESS);
    Serve("data", state_->m_buildConfig.encoding[1], frame);
    EXPECT_EQ(cu::FetchEncodingTable(*state_, &table_), vesp::E_DATA_ERROR);
    // Wrong content is treated like a corrupted answer and asked for again until the attempts run
    // out; no table may be handed out afterwards.
    EXPECT_EQ(RequestsFor(Path("data", state_->m_buildConfig.encoding[1])), 6u);
    EXPECT_FALSE(table_.table);
}

TEST_F(Fetching, ServerWithoutSizesFailsEveryAttempt) {
    // The body is still the right one, only its size goes unreported. The fetch therefore ends as
    // not available, unlike the data error that altered bytes give.
    reportSizes_ = false;
    EXPECT_EQ(cu::FetchBuildConfig(*state_), vesp::E_NOT_AVAILABLE);
    EXPECT_EQ(RequestsFor(Path("config", buildKey_)), 6u);
}

TEST_F(Fetching, AnnouncedSizeBeyondTheExpectedOneIsRefused) {
    // Has to run before the script is replaced, because the new script answers any path with the
    // manifest's frame.
    LoadTable();
    // The encoding table says how large the manifest is; a server that announces more is not
    // given the memory.
    fake_->SetScript([this](const qdl::DownloadRequest&, int) {
        FakeDownloader::Reply reply;
        reply.body = manifestFrame_;
        // Claims 2^40 bytes, one TiB, while the body is the genuine frame, so the announcement
        // alone is what gets refused.
        reply.claimedTotal = 1ull << 40;
        return reply;
    });
    qdl::test_support::DiagRecorder recorder;
    vesp::InstallManifest manifest;
    EXPECT_EQ(cu::FetchInstallManifest(*state_, *table_.table, &manifest), vesp::E_NOT_AVAILABLE);
    // One record for each of the six attempts: the refusal counts as a failed download and is
    // retried like one.
    EXPECT_EQ(recorder.Count("is larger than expected"), 6u);
}

TEST_F(Fetching, EncryptedContentWithoutItsKeyIsNotRetried) {
    const std::string content = fx::Sample(5000, 4);
    const std::string frame = fx::Frame(
        {fx::Encrypted(fx::Zlib(content), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), "0123456789abcdef",
                       "ivbytes!", 'S', 0)});
    const Key eKey = KeyOf(fx::FrameKey(frame));
    Serve("data", eKey, frame);
    std::filesystem::create_directories(world_.NativePath(u"C:\\game"));
    vmr::intrusive_ptr<vesp::FileBufferHandler> file(new vesp::FileBufferHandler("C:/game/secret.bin", false, 0, false));
    EXPECT_EQ(cu::FetchLooseFile(*state_, KeyOf(fx::Md5(content)), eKey, frame.size(), content.size(), *file),
              vesp::E_MISSING_CRYPTKEY);
    // The fixture gives the state no key ring, and downloading the same bytes again cannot supply
    // a key. A single request shows that this error ends the fetch at once, where corruption would
    // use up to six.
    EXPECT_EQ(RequestsFor(Path("data", eKey)), 1u);
}

TEST_F(Fetching, LoosePatchIsFetchedByItsOwnKeyFromOffsetZero) {
    const std::string patch = fx::Sample(3000, 9);
    // The patch is served without a frame, so its key is the MD5 of the very bytes sent.
    const Key patchKey = KeyOf(fx::Md5(patch));
    Serve("patch", patchKey, patch);
    cu::MemoryHolder holder;
    uint64_t size = 0;
    // Reports that no archive holds the patch, which leaves the loose file under "patch" as the
    // place to get it.
    const cu::ArchiveLookup noArchive = [](const Key&, Key*, vesp::Span*) { return vesp::E_NOT_FOUND; };
    ASSERT_EQ(cu::FetchPatchData(*state_, patchKey, patch.size(), noArchive, &holder, &size), vesp::E_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(holder.Data()), size), patch);
    const auto requests = fake_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, Path("patch", patchKey));
    EXPECT_EQ(requests[0].offset, 0u);
    // The request asks for exactly the size passed in, so offset 0 and this size cover the whole
    // patch.
    EXPECT_EQ(requests[0].size, patch.size());
}

TEST_F(Fetching, LooseFileIsDecodedIntoItsFile) {
    const std::string content = fx::Sample(20000, 3);
    // One compressed block of 9000 content bytes and one stored block of the other 11000: both
    // kinds have to be decoded and joined in order.
    const std::string frame = fx::Frame({fx::Zlib(content.substr(0, 9000)), fx::Plain(content.substr(9000))});
    const Key eKey = KeyOf(fx::FrameKey(frame));
    Serve("data", eKey, frame);
    ExpectLooseFetch(KeyOf(fx::Md5(content)), eKey, frame, content, vesp::E_SUCCESS, 1);
}

// Output of several runs is hashed and written beside the decoding: the whole file must come out
// in order, a block that fails its check mid-file must end the attempt, and the content key must
// still be checked over every byte.
TEST_F(Fetching, FileOfSeveralRunsIsDecodedVerifiedAndRetried) {
    const size_t mib = 1u << 20;
    // 3670139 bytes in blocks of 1 MiB, 1 MiB and 1.5 MiB + 123, so that block ends and the file's
    // end do not coincide with one another or with round sizes.
    const std::string content = fx::Sample(3 * mib + mib / 2 + 123, 5);
    const std::string frame = fx::Frame({fx::Zlib(content.substr(0, mib)), fx::Plain(content.substr(mib, mib)),
                                         fx::Plain(content.substr(2 * mib))});
    const Key eKey = KeyOf(fx::FrameKey(frame));
    Serve("data", eKey, frame);
    struct Case {
        int corruptAttempts;
        bool rightKey;
        vesp::ResultCode result;
        size_t requests;
    } cases[] = {
        // (The fake counts attempts per path over the whole test: the corrupted case goes first.)
        {1, true, vesp::E_SUCCESS, 2},  // the second block's check fails half-way through the file
        {0, true, vesp::E_SUCCESS, 1},
        {0, false, vesp::E_DATA_ERROR, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.corruptAttempts) + (c.rightKey ? " right key" : " wrong key"));
        corruptions_[Path("data", eKey)] = c.corruptAttempts;
        // For the wrong key the served bytes are good and only the expected hash is that of a
        // longer text. The mismatch can show only after the whole file is decoded, and it still
        // costs all six attempts.
        ExpectLooseFetch(KeyOf(fx::Md5(c.rightKey ? content : content + "x")), eKey, frame, content, c.result,
                         c.requests);
    }
}

// A file is decoded while its download runs: a download that fails part-way (after a block that
// already passed its check, in the middle of a run) must leave nothing of that attempt behind,
// and the next attempt must start the decoding from the first byte again.
TEST_F(Fetching, ADownloadThatFailsPartWayIsDecodedAgainFromTheStart) {
    const size_t mib = 1u << 20;
    const std::string content = fx::Sample(2 * mib + 777, 9);
    const std::string frame = fx::Frame(
        {fx::Plain(content.substr(0, mib)), fx::Plain(content.substr(mib, mib)), fx::Zlib(content.substr(2 * mib))});
    const Key eKey = KeyOf(fx::FrameKey(frame));
    Serve("data", eKey, frame);
    // The largest cut below is at 1.5 MiB, so this guarantees that each cut falls inside the frame
    // and really interrupts the download.
    ASSERT_GT(frame.size(), 2 * mib);
    struct Case {
        int failedAttempts;
        uint64_t after;
        vesp::ResultCode result;
        size_t requests;
    } cases[] = {
        {1, mib + mib / 2, vesp::E_SUCCESS, 2},
        {2, 1000, vesp::E_SUCCESS, 3},
        {6, mib + 3000, vesp::E_NOT_AVAILABLE, 6},
    };
    // The cuts fall half-way into the second block, before the first 1 MiB block is complete, and
    // shortly after that block. Failed attempts plus one gives the requests, until six failures
    // leave no attempt to succeed.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failedAttempts) + " failed after " + std::to_string(c.after));
        // Otherwise the good file of the previous case could pass the byte check for this one.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(world_.NativePath(u"C:\\game\\file.bin"));
        const std::string path = Path("data", eKey);
        // Without this the second case would start at attempt 2, after the two requests of the
        // first, and its cut for attempts below 2 would never happen.
        fake_->ResetAttempts();
        cuts_[path] = {c.failedAttempts, c.after};
        ExpectLooseFetch(KeyOf(fx::Md5(content)), eKey, frame, content, c.result, c.requests);
    }
}

TEST_F(Fetching, CancelDuringADownloadEndsTheFetch) {
    hold_ = true;
    // The fetch blocks the test's own thread, so the cancel has to come from another.
    std::thread canceller([this] {
        // Waits until the request is under way; a cancel set earlier would test a fetch that had
        // not begun downloading.
        fake_->WaitUntilHeld();
        // Set before the fake is shut down, so the fetch finds the cancel in place when its
        // download ends and does not retry. The single request checked below depends on this
        // order.
        state_->SetCancelled();
        fake_->Shutdown(qdl::Action());
    });
    EXPECT_EQ(cu::FetchBuildConfig(*state_), vesp::E_CANCEL);
    canceller.join();
    EXPECT_EQ(fake_->Requests().size(), 1u);
    // The flag belongs to the process, not to the fixture, so it is cleared to keep the cancel
    // from reaching tests that run later.
    vesp::ProcessCancelFlag().store(false);
}

// Starts the sink on download 1, of size bytes.
bool BeginSized(cu::DownloadDataSink& sink, uint64_t size) {
    // Init and Begin must name the same download, and callers pass this id 1 on to Content and
    // End.
    sink.Init(1, qdl::DownloadRequest());
    qdl::DownloadResource resource;
    resource.id = 1;
    resource.size = size;
    resource.totalSize = size;
    return sink.Begin(1, resource);
}

TEST(DownloadDataSink, ChunksOutOfOrderAreRefused) {
    cu::DownloadDataSink sink(nullptr, Key());
    cu::MemoryHolder memory;
    sink.SetMemoryDestination(&memory);
    ASSERT_TRUE(BeginSized(sink, 10));
    const uint8_t bytes[10] = {};
    qdl::DownloadContent content;
    content.data = bytes;
    content.size = 4;
    // Nothing has been received yet, so the sink expects offset 0 and this chunk would leave a
    // gap.
    content.offset = 4;
    qdl::test_support::DiagRecorder recorder;
    EXPECT_FALSE(sink.Content(1, content));
    EXPECT_EQ(recorder.Count("Content called out of order."), 1u);
    content.offset = 0;
    // The refusal did not spoil the sink: the chunk that belongs next is still taken, bringing it
    // to 4 bytes.
    EXPECT_TRUE(sink.Content(1, content));
    // More than the total never lands in the buffer.
    content.offset = 4;
    // The offset is right this time, but 4 + 10 = 14 exceeds the total of 10. The chunk is refused
    // whole instead of being cut to fit, so Written() stays at 4.
    content.size = 10;
    EXPECT_FALSE(sink.Content(1, content));
    EXPECT_EQ(sink.Written(), 4u);
}

// Chunks reach the file in runs: a run that cannot be written fails the download even when the
// last chunk was accepted.
TEST(DownloadDataSink, ARunThatCannotBeWrittenFailsTheDownload) {
    thalgrim::testing::ScopedWorld world("");
    std::filesystem::create_directories(world.NativePath(u"C:\\game"));
    vmr::intrusive_ptr<vesp::FileBufferHandler> file(new vesp::FileBufferHandler("C:/game/raw.bin", false, 0, false));
    cu::DownloadDataSink sink(nullptr, Key());
    sink.SetFileDestination(file.Get());
    ASSERT_TRUE(BeginSized(sink, 8192));
    const std::vector<uint8_t> bytes(4096, 0x42);
    qdl::DownloadContent content;
    content.data = bytes.data();
    content.size = bytes.size();
    for (uint64_t offset : {0u, 4096u}) {
        content.offset = offset;
        ASSERT_TRUE(sink.Content(1, content));
    }
    // Armed after both chunks were accepted, so it can only hit a write made from here on. End is
    // told that the download went well and must still turn the failed write into an error.
    platform::faults::Arm("WriteFile", 1, ERROR_WRITE_PROTECT);
    sink.End(1, qdl::DOWNLOAD_OK);
    platform::faults::Clear();
    EXPECT_NE(sink.Error(), qdl::DOWNLOAD_OK);
    // A failed download reports no content, although all 8192 bytes were received.
    EXPECT_EQ(sink.ContentSize(), 0u);
}


// The runs of a large download are written behind the network, in order: the file holds every
// byte where it belongs, and a run that fails on a later write (a full disk at the second
// run) fails the download with this machine's error, however many chunks came after it.
TEST(DownloadDataSink, RunsAreWrittenInOrderBehindTheNetwork) {
    thalgrim::testing::ScopedWorld world("");
    std::filesystem::create_directories(world.NativePath(u"C:\\game"));
    // Four full runs and a short tail, so the last write is of a partial run.
    const uint64_t total = 4 * uint64_t{cu::kFileRunSize} + 1000;
    std::vector<uint8_t> bytes(total);
    // i * 7 alone repeats every 256 bytes; the shifted term changes the pattern every 2048, giving
    // 0 at index 0 but 1 at index 2048. Misplaced neighbouring stretches therefore differ.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
    for (const bool diskFull : {false, true}) {
        SCOPED_TRACE(diskFull ? "disk full at the second run" : "every run written");
        vmr::intrusive_ptr<vesp::FileBufferHandler> file(
            new vesp::FileBufferHandler("C:/game/raw.bin", false, 0, false));
        vmr::intrusive_ptr<cu::DownloadDataSink> sink(new cu::DownloadDataSink(nullptr, Key()));
        sink->SetFileDestination(file.Get());
        ASSERT_TRUE(BeginSized(*sink, total));
        // Arming the lasting fault from within the second WriteFile lets the first run reach the
        // file before the disk turns full.
        if (diskFull)
            platform::faults::ArmAction("WriteFile", 2, [] { platform::faults::Arm("WriteFile", 0, ERROR_DISK_FULL); });
        // Writes run behind the network, so timing decides whether a later chunk is refused or End
        // is the first to report the failure. The test accepts both ways and expects the same
        // errors from either.
        bool refused = false;
        for (uint64_t offset = 0; offset < total && !refused; offset += 65536) {
            qdl::DownloadContent content;
            content.data = bytes.data() + offset;
            content.size = std::min<uint64_t>(65536, total - offset);
            content.offset = offset;
            refused = !sink->Content(1, content);
        }
        sink->End(1, refused ? qdl::DOWNLOAD_ERR_FAILURE : qdl::DOWNLOAD_OK);
        platform::faults::Clear();
        if (diskFull) {
            EXPECT_NE(sink->Error(), qdl::DOWNLOAD_OK);
            // LocalError keeps the cause on this machine, which the general download error does
            // not tell.
            EXPECT_EQ(sink->LocalError(), vesp::E_DISK_FULL);
            continue;
        }
        EXPECT_EQ(sink->Error(), qdl::DOWNLOAD_OK);
        EXPECT_EQ(sink->ContentSize(), total);
        // The handler and the sink are both still alive, so the bytes must have reached the file
        // without waiting for either to be closed or destroyed.
        std::ifstream in(world.NativePath(u"C:\\game") + "/raw.bin", std::ios::binary);
        const std::string written(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(written == std::string(bytes.begin(), bytes.end()));
    }
}

// A file's runs handed to the reader that decodes them: they come in order with every byte, the
// network is never more than a few runs ahead of the reader (what is received is held in memory
// until read), nothing of the download reaches the file, and a reader that stops early lets the
// network deliver the rest without waiting for it.
TEST(DownloadDataSink, RunsHandedToTheReaderComeInOrderAFewRunsAheadAtMost) {
    thalgrim::testing::ScopedWorld world("");
    std::filesystem::create_directories(world.NativePath(u"C:\\game"));
    const uint64_t total = 10 * uint64_t{cu::kFileRunSize} + 1000;
    constexpr uint64_t kChunk = 65536;
    std::vector<uint8_t> bytes(total);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 13) ^ (i >> 9));
    for (const bool stopEarly : {false, true}) {
        SCOPED_TRACE(stopEarly ? "the reader stops after its first run" : "the reader takes every run");
        vmr::intrusive_ptr<vesp::FileBufferHandler> file(
            new vesp::FileBufferHandler("C:/game/file.bin", false, 0, false));
        vmr::intrusive_ptr<cu::DownloadDataSink> sink(new cu::DownloadDataSink(nullptr, Key()));
        sink->SetFileDestination(file.Get());
        // Chosen before Begin, so that the first chunk already goes to the reader. The file
        // destination stays set, yet it must receive nothing, as the size check at the end shows.
        sink->HandRunsToReader();
        ASSERT_TRUE(BeginSized(*sink, total));
        std::mutex mutex;
        std::condition_variable more;
        // Counts a chunk once Content has returned for it, so a chunk held back inside the call is
        // not included. Shared by both threads under the mutex.
        uint64_t accepted = 0;
        const auto acceptedNow = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return accepted;
        };
        // Plays the downloader: Content may block here while the reader is behind, so the reader
        // needs a thread of its own, which is the test's.
        std::thread network([&] {
            bool refused = false;
            for (uint64_t offset = 0; offset < total && !refused; offset += kChunk) {
                qdl::DownloadContent content;
                content.data = bytes.data() + offset;
                content.size = std::min<uint64_t>(kChunk, total - offset);
                content.offset = offset;
                refused = !sink->Content(1, content);
                if (refused) break;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    accepted += content.size;
                }
                more.notify_all();
            }
            sink->End(1, refused ? qdl::DOWNLOAD_ERR_FAILURE : qdl::DOWNLOAD_OK);
        });
        // The reader starts late: by then the network has filled every run it may hold ahead.
        {
            std::unique_lock<std::mutex> lock(mutex);
            // No run has been taken yet, so this also shows that the sink accepts that much
            // without a reader. The total must stay above this amount, or the wait would never
            // end.
            more.wait(lock, [&] { return accepted >= cu::kRunsAheadOfReader * cu::kFileRunSize; });
        }
        std::string read;
        cu::RunBuffer run;
        cu::DownloadDataSink::Taken taken;
        // An empty run marks the end, so a full read makes one more call after the last data, and
        // taken then holds that final call's answer.
        do {
            taken = sink->TakeRun(run);
            read.append(run.begin(), run.end());
            // The runs waiting, the one being filled and the chunk on its way, no more.
            EXPECT_LE(acceptedNow(), read.size() + (cu::kRunsAheadOfReader + 1) * cu::kFileRunSize + kChunk);
            // Called while most of the download is still to come, so the network thread is likely
            // to be waiting for room and has to be let go.
            if (stopEarly) sink->StopReading();
        } while (!run.empty() && !stopEarly);
        // Returns only once the remaining chunks and End are through, so a sink that still waited
        // for the stopped reader would hang here.
        network.join();
        // Stopping early is the reader's choice, not a download failure: the result stays good and
        // all bytes are still accepted.
        EXPECT_EQ(sink->Error(), qdl::DOWNLOAD_OK);
        EXPECT_EQ(acceptedNow(), total);
        if (!stopEarly) {
            EXPECT_TRUE(taken.complete && taken.good);
            EXPECT_EQ(taken.handed, total);
            EXPECT_TRUE(read == std::string(bytes.begin(), bytes.end()));
        }
        file->Close(false);
        // The file exists because the handler was opened on it, but writing the decoded bytes is
        // left to the reader, and this one writes none.
        EXPECT_EQ(std::filesystem::file_size(world.NativePath(u"C:\\game") + "/file.bin"), 0u);
    }
}
}  // namespace
