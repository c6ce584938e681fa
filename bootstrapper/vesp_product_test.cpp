/*
 * Exercises VespProduct from pure rules up to full updates. The first tests need no server: they
 * build a product or call its static and free helpers, then compare returned values, the recorded
 * errors and the exact log text. The ProductService tests let a product download its tables from a
 * local patch service. The ProductUpdate tests also build a small agent release, serve it from a
 * local CDN and compare the installed folder with the source byte by byte. An update test calls
 * FetchVersions before Update, since Update refuses to run without the version table; products
 * report into a Recorded, which keeps errors and progress for the checks.
 */
#include "bootstrapper/vesp_product.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bootstrapper/locator.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "testing/content_server.h"
#include "testing/http_peer.h"
#include "testing/patch_service.h"
#include "testing/world.h"
#include "tools/content_builder/content_digest.h"
#include "tools/content_builder/content_tree.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
namespace cb = thalgrim::content_builder;
using test_support::LogCapture;
using thalgrim::testing::PatchService;

// Counts matches that do not overlap, because the search resumes after the whole match: "aa"
// occurs once in "aaa". The searched text must not be empty, or the position would not move on and
// the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// A product whose errors are recorded instead of thrown.
struct Recorded {
    // Declared before the product so that they outlive it: members are destroyed in reverse order,
    // and the product holds callbacks that write into both vectors.
    std::vector<std::pair<VespProduct::ErrorCode, std::string>> errors;
    std::vector<float> progress;
    std::unique_ptr<VespProduct> product;

    // The error callback captures this object's address, so a Recorded has to stay where it was
    // constructed. Because the callback returns instead of throwing, a failed FetchVersions or
    // Update comes back as false and the test can look at the error afterwards.
    explicit Recorded(ProductDescriptor descriptor, bool withParser = false) {
        product = std::make_unique<VespProduct>(
            descriptor, withParser ? CreateJsonProductConfigParser() : nullptr,
            [this](VespProduct::ErrorCode code, const std::string& message) { errors.emplace_back(code, message); });
    }
    // Each call gives a new callback, but they all append to the same vector. A test that wants
    // the values of one operation has to clear the vector first.
    VespProduct::ProgressCallback Progress() {
        return [this](const float& f) { progress.push_back(f); };
    }
};

// The region also serves as the branch, so a test that needs a branch missing from the version
// table overrides it afterwards. The backslashes in the path are deliberate: the product turns
// them into '/', which the log check of the full update relies on.
ProductDescriptor AgentDescriptor(const std::string& region = "us") {
    ProductDescriptor d;
    d.productCode = "agent";
    d.region = region;
    d.branch = region;
    d.installPath = "C:\\ProgramData\\Quendra\\Agent";
    d.locale = "enUS";
    d.needsProductConfig = true;
    return d;
}

// Unlike the agent, the branch differs from the region here, which lets the address test show that
// the host name comes from the region and the path from the product code.
ProductDescriptor SetupDescriptor() {
    ProductDescriptor d;
    d.productCode = "bts";
    d.region = "us";
    d.branch = "tgm";
    d.version = kSetupBuildNumber;
    d.installPath = "C:\\ProgramData\\Quendra\\Setup\\tgm_2";
    return d;
}

TEST(VespProductAddress, CodesAreLowerCasedAndTheRegionMustBePlain) {
    ProductDescriptor d = SetupDescriptor();
    d.productCode = "BTS";
    d.region = "EU";
    d.branch = "TGM";
    Recorded eu(d);
    EXPECT_EQ(eu.product->PatchUrl(), "http://eu." + GetPatchServiceDomain() + ":1119/bts");
    EXPECT_EQ(eu.product->Descriptor().branch, "tgm");
    EXPECT_EQ(eu.product->Descriptor().installPath, "C:/ProgramData/Quendra/Setup/tgm_2");

    // A region that would change the host name (or name none) builds no address at all.
    for (const char* region : {"us.evil.example", "u s", "", "eu/x", "us:80"}) {
        // One capture per region, so that each pass has to produce both error lines itself and
        // cannot pass on those of the region before it.
        LogCapture log;
        d.region = region;
        Recorded refused(d);
        EXPECT_EQ(refused.product->PatchUrl(), "") << region;
        EXPECT_FALSE(refused.product->FetchVersions(refused.Progress())) << region;
        // Two lines are logged, one for the refused region and one for the failed fetch, but the
        // callback hears of the failure once.
        ASSERT_EQ(refused.errors.size(), 1u) << region;
        EXPECT_EQ(refused.errors[0].first, VespProduct::PRODUCT_FAILED);
        EXPECT_NE(log.Text().find("E [VespProduct] No valid download region for the patch service"), std::string::npos);
        EXPECT_NE(log.Text().find("E [VespProduct] Failed to download versions file"), std::string::npos);
    }
    // Set later, once the region is known.
    Recorded later(d);
    // The descriptor still carries "us:80" from the last pass of the loop, so this product starts
    // without an address. SetRegion has to rebuild it and lower-case "DE" as the constructor
    // would.
    later.product->SetRegion("DE", "tgm", "");
    EXPECT_EQ(later.product->PatchUrl(), "http://de." + GetPatchServiceDomain() + ":1119/bts");
}

// Feeds sequences of reports to a bare record, without a product. In "10 then 11" the first report
// sets 100 of 1000 bytes, the second adds its 50 to that base and its 999 is ignored, which gives
// 150 / 1000 = 0.15.
TEST(UpdateStatusRecord, ProgressReportsMoveTheFraction) {
    struct Report {
        int code;
        const char* text;
        uint64_t first, second;
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        uint64_t bytesDone, bytesTotal;
        float fraction;  // the record starts at 0.5 to show an unchanged fraction
        const char* message;
    };
    // With a total of 0 there is nothing to divide by, so the fraction keeps its 0.5 while the
    // byte counts still move. A null text leaves the earlier message in place. Codes 3 and 12
    // change neither counts nor message: 0 of 100 bytes stays 0.0 and "x" does not replace "A".
    const Case cases[] = {
        {"total 0", {{10, "Downloading", 0, 0}}, 0, 0, 0.5f, "Downloading"},
        {"11 before 10", {{11, nullptr, 50, 0}}, 50, 0, 0.5f, ""},
        {"10 then 11", {{10, "Downloading", 100, 1000}, {11, nullptr, 50, 999}}, 150, 1000, 0.15f, "Downloading"},
        {"null text", {{10, "First", 0, 10}, {10, nullptr, 5, 10}}, 5, 10, 0.5f, "First"},
        {"other codes", {{10, "A", 0, 100}, {3, "x", 7, 9}, {12, nullptr, 1, 1}}, 0, 100, 0.0f, "A"},
    };
    for (const Case& c : cases) {
        VespProduct::UpdateStatus status;
        status.fraction = 0.5f;
        // The record's lock is not taken, because the record is local to this thread; a caller
        // that shares one has to hold it.
        for (const Report& r : c.reports) ApplyUpdateProgress(status, r.code, r.text, r.first, r.second);
        EXPECT_EQ(status.bytesDone, c.bytesDone) << c.name;
        EXPECT_EQ(status.bytesTotal, c.bytesTotal) << c.name;
        EXPECT_FLOAT_EQ(status.fraction.load(), c.fraction) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
    }
    // Starts after the table, so the exact comparison below covers the two unknown codes and
    // nothing logged by the cases above.
    LogCapture log;
    VespProduct::UpdateStatus status;
    ApplyUpdateProgress(status, 13, nullptr, 0, 0);
    ApplyUpdateProgress(status, -1, nullptr, 0, 0);
    EXPECT_EQ(log.Text(), "E [VespProduct] Unhandled KRVX progress code=13\nE [VespProduct] Unhandled KRVX progress code=-1\n");
}

TEST(UpdateStatusRecord, ContentErrorsMapToProductErrors) {
    // Several content errors share one product error, and codes without a more specific meaning
    // for the product, such as 0, 12 and 17, end as PRODUCT_FAILED. The neighbours 10 to 17 are
    // listed one by one so that a shifted range shows up.
    const std::map<int, VespProduct::ErrorCode> table = {
        {0, VespProduct::PRODUCT_FAILED},          {1, VespProduct::PRODUCT_FAILED},
        {2, VespProduct::PRODUCT_UPDATE_FAILED},   {7, VespProduct::PRODUCT_UPDATE_FAILED},
        {9, VespProduct::PRODUCT_UPDATE_FAILED},   {8, VespProduct::PRODUCT_FILE_ERROR},
        {10, VespProduct::PRODUCT_FAILED},         {11, VespProduct::PRODUCT_FAILED},
        {12, VespProduct::PRODUCT_FAILED},         {13, VespProduct::PRODUCT_CONTENT_ERROR},
        {14, VespProduct::PRODUCT_CONTENT_ERROR},  {15, VespProduct::PRODUCT_DISK_FULL},
        {16, VespProduct::PRODUCT_DISK_FULL},      {17, VespProduct::PRODUCT_FAILED},
    };
    for (const auto& [code, expected] : table) EXPECT_EQ(MapUpdateError(code), expected) << code;

    // Through the product's reporter: error 12 is one mapping and two lines.
    LogCapture log;
    // No download is started: the reporter is called directly, as the content library would do it
    // during an update.
    Recorded agent(AgentDescriptor(), true);
    agent.product->EventHandler().OnError(12, "Failed to cleanup, need to run 'Repair'");
    EXPECT_EQ(agent.product->Status().errorCode, VespProduct::PRODUCT_FAILED);
    EXPECT_EQ(log.Text(),
              "E [VespProduct] KRVX Error: code=12 message=Failed to cleanup, need to run 'Repair'\n"
              "E [VespProduct] Unhandled KRVX error=12\n");
    // A later error replaces the recorded one: the status held PRODUCT_FAILED from code 12 and now
    // holds PRODUCT_DISK_FULL.
    agent.product->EventHandler().OnError(16, "disk full");
    EXPECT_EQ(agent.product->Status().errorCode, VespProduct::PRODUCT_DISK_FULL);
    EXPECT_TRUE(agent.errors.empty()) << "the reporter only records; Update reports";
}

TEST(UpdateStatusRecord, AfterCancelAllTheNextReportAsksToStop) {
    Recorded agent(AgentDescriptor(), true);
    // Called through the library's interface, so the seven-argument override that forwards to the
    // product is tested as well.
    vesp::ContainerlessReporter& reporter = agent.product->EventHandler();
    EXPECT_TRUE(reporter.OnProgress(10, "Downloading", 0, 100, 0, 0, 0));
    agent.product->CancelAll();
    // The false return is how a cancel reaches the running update. The report itself is still
    // applied: 10 bytes on a base of 0, out of 100, make the fraction 0.1.
    EXPECT_FALSE(reporter.OnProgress(11, nullptr, 10, 0, 0, 0, 0));
    EXPECT_FLOAT_EQ(agent.product->Status().fraction.load(), 0.1f);
}

TEST(BlobList, TheAllRowNamesTheDigest) {
    struct Case {
        const char* text;
        bool found;
        const char* digest;
    };
    // The digest is the third column of the row whose first column is "all". Rows may end in LF,
    // CRLF or a lone CR, an empty second column still counts as a column, and columns after the
    // third are ignored. "all|x|" has a third column that is empty, so it is found; "all|x" has
    // none, so it is not.
    const Case cases[] = {
        {"Region!STRING:0|InstallBlobMD5!HEX:16|GameBlobMD5!HEX:16\n## seqn = 1\nall||0123abcd\n", true, "0123abcd"},
        {"Region|A|B\r\nall|x|ABCDEF\r\n", true, "ABCDEF"},
        {"Region|A|B\rall|x|y|z\r", true, "y"},
        {"all|x|\n", true, ""},
        // A short row does not take its digest from the next line.
        {"all|x\nnext|0123abcd|more\n", false, ""},
        {"Region|A|B\neu|x|y\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // A non-empty start value makes the "all|x|" case meaningful: an empty result proves that
        // the function wrote it.
        std::string digest = "unchanged";
        EXPECT_EQ(VespProduct::FindListedBlobDigest(c.text, digest), c.found) << c.text;
        // On a miss just the return value is checked, so callers should not count on what the
        // digest holds then.
        if (c.found) {
            EXPECT_EQ(digest, c.digest) << c.text;
        }
    }
}

TEST(BlobList, TheWholeBlobIsHashed) {
    const std::string config = "{\"all\":{}}";
    // The length is spelled out because a string built from a plain literal would stop at the NUL:
    // 7 characters of JSON, the NUL and 14 more make 22.
    const std::string withNul = std::string("{\"a\":1}\0trailing bytes", 22);
    const std::string hex = cb::Hex(cb::Md5(cb::Bytes(config.begin(), config.end())));
    const std::string nulHex = cb::Hex(cb::Md5(cb::Bytes(withNul.begin(), withNul.end())));
    const std::string head = "{\"a\":1}";
    const std::string headHex = cb::Hex(cb::Md5(cb::Bytes(head.begin(), head.end())));
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string computed;
    EXPECT_TRUE(VespProduct::BlobMatchesDigest(config, hex, computed));
    EXPECT_EQ(computed, hex);
    EXPECT_TRUE(VespProduct::BlobMatchesDigest(config, upper, computed));
    // An MD5 has 32 hex digits. The 30-digit prefix and the two 34-digit texts all agree with the
    // computed digest as far as they go, so a comparison that looked at the common part alone
    // would accept them.
    EXPECT_FALSE(VespProduct::BlobMatchesDigest(config, hex.substr(0, 30), computed));
    EXPECT_FALSE(VespProduct::BlobMatchesDigest(config, hex + "00", computed));
    EXPECT_FALSE(VespProduct::BlobMatchesDigest(config, hex + "zz", computed));
    // Bytes after a NUL are hashed too: the digest of the part before it does not match.
    EXPECT_TRUE(VespProduct::BlobMatchesDigest(withNul, nulHex, computed));
    EXPECT_FALSE(VespProduct::BlobMatchesDigest(withNul, headHex, computed));
}

// ---- against a patch service of the test's own ----

class ProductService : public ::testing::Test {
protected:
    // The skip and a failed ASSERT both return from here at once and leave the log capture unset,
    // which is why derived fixtures must check for either before going on. The capture starts
    // last, so the start of the world and the service does not show in Log().
    void SetUp() override {
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>("admin = 1\n");
        if (thalgrim::testing::NginxServer::Executable().empty()) GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(service_.Start()) << service_.Error();
        service_.MapRegion("us", GetPatchServiceDomain());
        log_ = std::make_unique<LogCapture>();
    }
    // Runs after a skipped set-up too; resetting a pointer that was not filled does nothing. The
    // capture ends before the world it was opened in.
    void TearDown() override {
        log_.reset();
        world_.reset();
    }
    std::string Log() const { return log_->Text(); }
    // Gives the request lines alone, in the order of the access log, so a test can compare the
    // complete list and notice a request too many as well as one missing.
    std::vector<std::string> Requests(size_t count) const {
        std::vector<std::string> lines;
        for (const auto& line : service_.AccessLog(count)) lines.push_back(line.request);
        return lines;
    }

    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    PatchService service_;
    std::unique_ptr<LogCapture> log_;
};

// Branch "kr" has no row, so the fallback "US" is used, lower-cased to match "us". That row is the
// second one, which rules out a product that just takes the first. The second fetch reports 0 and
// 1 again but is answered from the table already held, hence four progress values and one request.
TEST_F(ProductService, TheFallbackRowGivesTheBuildAndASecondFetchDownloadsNothing) {
    service_.WriteVersions("agent", {{"eu", "", "", 17}, {"us", "", "", 4242}});
    ProductDescriptor d = AgentDescriptor();
    d.branch = "kr";
    d.fallbackBranch = "US";
    Recorded agent(d, true);
    EXPECT_TRUE(agent.product->FetchVersions(agent.Progress()));
    EXPECT_EQ(agent.product->remoteVersion, 4242);
    EXPECT_TRUE(agent.product->FetchVersions(agent.Progress()));
    EXPECT_TRUE(agent.errors.empty());
    EXPECT_EQ(agent.progress, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(Requests(1), (std::vector<std::string>{"GET /agent/versions HTTP/1.1"}));
    EXPECT_NE(Log().find("E [VespProduct] Branch not found in build config, kr\n"), std::string::npos);
    EXPECT_EQ(Log().find("Fallback branch not found"), std::string::npos);
}

TEST_F(ProductService, VersionsWithoutTheRowOrEmptyOrUnreachableAreErrors) {
    struct Case {
        const char* name;
        bool empty;
        bool stopped;
        VespProduct::ErrorCode code;
        std::vector<std::string> lines;
    };
    // Three ways to fail, each with its own error code: the table arrives without a usable row,
    // the file arrives with no bytes, or nothing answers. All three end in the same closing log
    // line, so the lines before it tell them apart.
    const Case cases[] = {
        {"no row", false, false, VespProduct::PRODUCT_BAD_DATA,
         {"E [VespProduct] Branch not found in build config, kr\n",
          "E [VespProduct] Fallback branch not found in build config, jp\n",
          "E [VespProduct] Failed to download versions file\n"}},
        {"zero bytes", true, false, VespProduct::PRODUCT_EMPTY_FILE,
         {"E [VespProduct] Sync retrieved an empty file\n", "E [VespProduct] Failed to download versions file\n"}},
        {"stopped", false, true, VespProduct::PRODUCT_NETWORK_UNAVAILABLE,
         {"E [VespProduct] Download error - DOWNLOAD_ERR_NOT_AVAILABLE\n",
          "E [VespProduct] Failed to download versions file\n"}},
    };
    for (const Case& c : cases) {
        if (c.empty)
            service_.WriteFile("agent/versions", "");
        else
            service_.WriteVersions("agent", {{"eu", "", "", 17}});
        // This case has to stay last, because nothing starts the service again for a case after
        // it.
        if (c.stopped) service_.Stop();
        log_->Take();
        ProductDescriptor d = AgentDescriptor();
        d.branch = "kr";
        d.fallbackBranch = "jp";
        Recorded agent(d, true);
        EXPECT_FALSE(agent.product->FetchVersions(agent.Progress())) << c.name;
        ASSERT_EQ(agent.errors.size(), 1u) << c.name;
        EXPECT_EQ(agent.errors[0].first, c.code) << c.name;
        EXPECT_EQ(agent.product->remoteVersion, 0) << c.name;
        const std::string log = Log();
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // Each search begins at the previous match, so the lines must appear in the listed
            // order. Once one is missing the position is npos and the remaining searches fail with
            // it.
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << line << "\n" << log;
        }
    }
}

TEST_F(ProductService, CancelDuringTheVersionsDownloadEndsWithoutABuildOrAnError) {
    // A peer that holds the reply back, on an address of its own for the region "eu".
    const std::string address = thalgrim::testing::FreeLoopbackAddress(PatchService::kPort);
    ASSERT_FALSE(address.empty());
    // The product's port is fixed, so the peer cannot move to another port beside the patch
    // service; it needs a loopback address of its own, which the host name for "eu" is then
    // pointed at.
    thalgrim::testing::HttpPeer peer(address, PatchService::kPort);
    thalgrim::testing::HttpReply held = thalgrim::testing::HttpPeer::Bytes("Region!STRING:0\n");
    // Held back for longer than the 20 seconds allowed below, so a fetch that simply waited for
    // the reply would fail the test.
    held.stallBeforeHeadersMs = 60000;
    peer.Serve("/agent/versions", held);
    thalgrim::testing::AddHostName("eu." + GetPatchServiceDomain(), address);

    Recorded agent(AgentDescriptor("eu"), true);
    std::atomic<bool> stop{false};
    // Cancels once the peer has seen the request, so the download is truly in flight. The stop
    // flag ends the loop if the fetch returns without sending one. Nothing between here and the
    // join may leave the test early: destroying a thread that was not joined ends the process.
    std::thread canceller([&] {
        while (!stop.load() && peer.Journal().empty()) Sleep(5);  // bounded by the join below
        agent.product->CancelAll();
    });
    const auto start = std::chrono::steady_clock::now();
    const bool fetched = agent.product->FetchVersions(agent.Progress());
    stop = true;
    canceller.join();
    // A cancelled fetch returns true, so success alone does not mean that a build is known; the
    // remote version of 0 tells the two apart.
    EXPECT_TRUE(fetched);
    EXPECT_EQ(agent.product->remoteVersion, 0);
    EXPECT_TRUE(agent.errors.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(Log().find("D [VespProduct] CancelAll received"), std::string::npos);
    EXPECT_EQ(Log().find("Failed to download versions file"), std::string::npos);
    peer.Stop();
}

// The agent's build from the project's content builder, its content on a CDN server of its own.
class ProductUpdate : public ProductService {
protected:
    // A skip or fatal failure in the base set-up returns from that function alone, so it is
    // checked here before its results are used. The order matters afterwards: the source files
    // must exist before the build reads them, and the CDN must be running before its address and
    // root go into the build.
    void SetUp() override {
        ProductService::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        source_ = world_->Prefix() + "/agent-source";
        Put("Agent.exe", std::string(150000, 'A') + "end");
        // The explicit length of 10 keeps the two NULs: "MZ", two NULs and "binary". Together with
        // the mixed line endings of the next file this shows whether content survives the trip
        // byte for byte.
        Put("Agent.dll", std::string("MZ\0\0binary", 10) + std::string(70000, '\x7f'));
        Put("Resources/strings.txt", "hello\r\nworld\n");
        ASSERT_TRUE(cdn_.Start()) << cdn_.Error();
        options_.product = "agent";
        options_.cdnPath = "tpr/agent";
        options_.region = "us";
        options_.branch = "us";
        options_.server = cdn_.Base();
        build_ = cb::BuildContent(source_, cdn_.Root(), options_);
    }
    // Binary mode matters on Windows, where text mode would write every "\n" as "\r\n" and change
    // the content under test.
    void Put(const std::string& name, const std::string& bytes) {
        fs::create_directories(fs::path(source_ / fs::path(name)).parent_path());
        std::ofstream(source_ / fs::path(name), std::ios::binary) << bytes;
    }
    // Turns the content build into what the patch service lists: the keys as hex text and this
    // fixture's CDN as the server. The configuration path is left to the test, since it decides
    // whether the CDN copy of the product configuration can be found.
    PatchService::ProductBuild Published(const std::string& configPath) const {
        PatchService::ProductBuild build;
        build.buildId = 3001;
        build.buildConfig = cb::Hex(build_.buildConfigKey);
        build.cdnConfig = cb::Hex(build_.cdnConfigKey);
        build.productConfig = cb::Hex(build_.productConfigKey);
        build.cdnPath = options_.cdnPath;
        build.cdnServer = cdn_.Base();
        build.configPath = configPath;
        build.productConfigText = options_.productConfig;
        return build;
    }
    // Maps relative paths, written with '/', to whole contents, so comparing two results reveals
    // missing, changed and surplus files at once. A folder that does not exist gives an empty map,
    // which fails the comparison instead of throwing. Empty folders are not seen.
    std::map<std::string, std::string> Files(const fs::path& folder) const {
        std::map<std::string, std::string> files;
        if (!fs::exists(folder)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            files[fs::relative(entry.path(), folder).generic_string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    }
    // Must name the same folder as the install path in AgentDescriptor, or the comparisons would
    // look at a place the update does not write to.
    std::string AgentFolder() const { return world_->NativePath(u"C:\\ProgramData\\Quendra\\Agent"); }

    fs::path source_;
    thalgrim::testing::ContentServer cdn_;
    cb::BuildOptions options_;
    cb::BuildResult build_;
};

TEST_F(ProductUpdate, TheAgentFolderGetsTheBuildsFiles) {
    service_.PublishProduct("agent", Published(""));  // "" : the build's config folder
    Recorded agent(AgentDescriptor(), true);
    ASSERT_TRUE(agent.product->FetchVersions(agent.Progress()));
    EXPECT_EQ(agent.product->remoteVersion, 3001);
    // The fetch has already reported 0 and 1; without clearing them the first-value check below
    // would say nothing about Update.
    agent.progress.clear();
    EXPECT_TRUE(agent.product->Update(agent.Progress())) << Log();
    EXPECT_TRUE(agent.errors.empty());
    EXPECT_EQ(Files(AgentFolder()), Files(source_));
    ASSERT_FALSE(agent.progress.empty());
    EXPECT_EQ(agent.progress.front(), 0.0f);
    EXPECT_EQ(agent.progress.back(), 1.0f);
    const std::string log = Log();
    EXPECT_NE(log.find("D [VespProduct] Beginning Download:  productCode=agent locale=enUS downloadRegion=us "
                       "installLocation=C:/ProgramData/Quendra/Agent buildConfig=" +
                       cb::Hex(build_.buildConfigKey) + " cdnConfig=" + cb::Hex(build_.cdnConfigKey) + "\n"),
              std::string::npos)
        << log;
    // The product configuration came from the CDN by its key: the service saw only its tables.
    EXPECT_EQ(Requests(2), (std::vector<std::string>{"GET /agent/versions HTTP/1.1", "GET /agent/cdns HTTP/1.1"}));
    bool configFromCdn = false;
    for (const auto& line : cdn_.AccessLog())
        if (line.request.find("/tpr/agent/config/") != std::string::npos && line.status == 200) configFromCdn = true;
    EXPECT_TRUE(configFromCdn);
}

TEST_F(ProductUpdate, ARegionWithoutItsCdnRowUsesTheUsServers) {
    // The host name is built from the region, so "eu" needs a mapping of its own before the
    // product can reach this service.
    service_.MapRegion("eu", GetPatchServiceDomain());
    PatchService::ProductBuild build = Published("");
    build.region = "eu";
    service_.PublishProduct("agent", build);
    build.region = "us";
    // Comes after PublishProduct so that the CDN table ends up with a "us" row alone, while the
    // version table keeps its "eu" row. The fetch therefore succeeds and the fallback is needed
    // only for the servers.
    service_.WriteCdns("agent", {{"us", build.cdnPath, "127.0.0.1", build.cdnServer, build.cdnPath + "/config"}});
    Recorded agent(AgentDescriptor("eu"), true);
    ASSERT_TRUE(agent.product->FetchVersions(agent.Progress()));
    EXPECT_TRUE(agent.product->Update(agent.Progress())) << Log();
    EXPECT_EQ(Files(AgentFolder()), Files(source_));
    EXPECT_EQ(Count(Log(), "E [VespProduct] Region not found in config, eu\n"), 1u);
    EXPECT_EQ(Log().find("Fallback region not found"), std::string::npos);
}

// Runs the update twice, with the right digest in upper case and with a wrong one. The build's
// product configuration key is the MD5 of its text, so it serves as the expected digest.
TEST_F(ProductUpdate, TheServicesProductConfigIsCheckedAgainstItsListedDigest) {
    std::string upper = cb::Hex(build_.productConfigKey);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Also 32 hex digits, so it is refused for its value and not for its length.
    const std::string wrong = std::string(31, '0') + "1";
    for (const std::string& listed : {upper, wrong}) {
        SCOPED_TRACE(listed);
        // A configuration path where nothing lies: the CDN copy fails and the service's is used.
        service_.PublishProduct("agent", Published("tpr/agent/nowhere"));
        service_.WriteBlobs("agent", listed);
        log_->Take();
        Recorded agent(AgentDescriptor(), true);
        ASSERT_TRUE(agent.product->FetchVersions(agent.Progress()));
        const bool updated = agent.product->Update(agent.Progress());
        if (listed == upper) {
            EXPECT_TRUE(updated) << Log();
            EXPECT_TRUE(agent.errors.empty());
            EXPECT_EQ(Files(AgentFolder()), Files(source_));
        } else {
            // The installed files are not compared in this pass, since the folder may still hold
            // those of the successful one.
            EXPECT_FALSE(updated);
            ASSERT_EQ(agent.errors.size(), 1u);
            EXPECT_EQ(agent.errors[0].first, VespProduct::PRODUCT_BAD_DATA);
            // In this message "got" is the digest from the list and "computed" is the one of the
            // downloaded text.
            EXPECT_NE(Log().find("E [VespProduct] Blob md5 mismatch, got=" + wrong + " computed=" +
                                 cb::Hex(build_.productConfigKey) + "\n"),
                      std::string::npos)
                << Log();
            EXPECT_NE(Log().find("E [VespProduct] Failed to obtain product config blob file"), std::string::npos);
        }
    }
}

TEST_F(ProductUpdate, AnUpdateBeforeTheVersionsOrOnANetworkDriveIsRefused) {
    service_.PublishProduct("agent", Published(""));
    {
        // Update is called without FetchVersions, so no version table is held. The block ends this
        // product before the next one is created.
        Recorded agent(AgentDescriptor(), true);
        EXPECT_FALSE(agent.product->Update(agent.Progress()));
        ASSERT_EQ(agent.errors.size(), 1u);
        EXPECT_EQ(agent.errors[0].first, VespProduct::PRODUCT_FAILED);
        EXPECT_NE(Log().find("E [VespProduct] Attempt to download without syncing with remote service first"),
                  std::string::npos);
    }
    ProductDescriptor d = AgentDescriptor();
    // The version fetch succeeds for a network path, since it does not touch the folder; the
    // refusal comes from Update. The error text is the bare path in its normalised form, with '/'
    // for each backslash.
    d.installPath = "\\\\server\\share\\Agent";
    Recorded remote(d, true);
    ASSERT_TRUE(remote.product->FetchVersions(remote.Progress()));
    EXPECT_FALSE(remote.product->Update(remote.Progress()));
    ASSERT_EQ(remote.errors.size(), 1u);
    EXPECT_EQ(remote.errors[0].first, VespProduct::PRODUCT_UNSUPPORTED_LOCATION);
    EXPECT_EQ(remote.errors[0].second, "//server/share/Agent");
}

}  // namespace
}  // namespace Bootstrapper
