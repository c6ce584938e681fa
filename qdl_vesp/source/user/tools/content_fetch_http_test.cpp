// The fetchers over real HTTP: a build as the content builder publishes it, served by the
// project's content peer, read through the download utility's own network and standard
// downloader. A corrupted install manifest is fetched again until it verifies, and given up
// after the attempt limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"
#include "testing/content_server.h"
#include "testing/world.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace cu = vesp_ContainerlessUpdate;
namespace fs = std::filesystem;
using vesp::Key;

Key ToKey(const cb::Digest& digest) { return Key(digest.data(), 16); }

class FetchingOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < 12; ++i) {
            const fs::path path = Native("source/Data/" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".dat");
            fs::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            for (size_t j = 0; j < 200 + 977 * (i % 5); ++j) out.put(static_cast<char>((i * 31 + j * (j % 5)) & 0xff));
        }
        cb::BuildOptions options;
        options.objectsPerArchive = 4;
        build_ = cb::BuildContent(Native("source"), Native("cdn"), options);
        peer_ = std::make_unique<thalgrim::testing::ContentPeer>(build_.root);
        params_.keyRingText = build_.keyRingText;
        state_ = std::make_unique<vesp::ContainerlessUpdateState>(params_);
        ASSERT_EQ(state_->InitKeyRing(), vesp::E_SUCCESS);
        ASSERT_EQ(state_->InitDownloader({peer_->Base()}), vesp::E_SUCCESS);
        state_->m_cdnPath = options.cdnPath;
        state_->m_buildKey = ToKey(build_.buildConfigKey);
        state_->m_cdnKey = ToKey(build_.cdnConfigKey);
        manifestPath_ = cu::BuildContentUrl(state_->m_cdnPath, "data", ToKey(build_.installEKey), nullptr);
    }
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }
    // The peer's request target of a path relative to the servers.
    static std::string Target(const std::string& path) { return "/" + path; }

    // Configurations, encoding table and install manifest, the manifest's first `corruptions`
    // answers corrupted by the peer.
    vesp::ResultCode FetchManifestCorrupted(std::uint32_t corruptions, vesp::InstallManifest* manifest) {
        peer_->CorruptFirst(Target(manifestPath_), corruptions);
        EXPECT_EQ(cu::FetchBuildConfig(*state_), vesp::E_SUCCESS);
        EXPECT_EQ(cu::FetchCdnConfig(*state_), vesp::E_SUCCESS);
        EXPECT_EQ(cu::FetchEncodingTable(*state_, &table_), vesp::E_SUCCESS);
        if (!table_.table) return vesp::E_FAILURE;
        return cu::FetchInstallManifest(*state_, *table_.table, manifest);
    }
    // The records come from the network thread too: read them once it has stopped.
    size_t CountOnceStopped(const std::string& needle) {
        state_.reset();
        return recorder_.Count(needle);
    }

    thalgrim::testing::ScopedWorld world_;
    cb::BuildResult build_;
    std::unique_ptr<thalgrim::testing::ContentPeer> peer_;
    vesp::ContainerlessUpdateParams params_;
    qdl::test_support::DiagRecorder recorder_;
    std::unique_ptr<vesp::ContainerlessUpdateState> state_;
    cu::LoadedEncodingTable table_;
    std::string manifestPath_;
};

// Two corrupted answers for the install manifest: two retries, one of them logged as finished,
// and the whole chain of fetchers then loads from the peer.
TEST_F(FetchingOverHttp, ManifestCorruptedTwiceIsRetriedAndEverythingLoads) {
    vesp::InstallManifest manifest;
    ASSERT_EQ(FetchManifestCorrupted(2, &manifest), vesp::E_SUCCESS);
    EXPECT_EQ(manifest.m_numEntries, build_.files.size());
    vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup> group;
    ASSERT_EQ(cu::MakeDataArchiveGroup(*state_, &group), vesp::E_SUCCESS);
    ASSERT_TRUE(group);
    // The retries go out in the retry tier, whose query gets past caches; the peer ignores it.
    std::vector<std::string> manifestQueries;
    for (const auto& access : peer_->AccessLog()) {
        if (access.target == Target(manifestPath_)) manifestQueries.push_back(access.query);
    }
    ASSERT_EQ(manifestQueries.size(), 3u);
    EXPECT_EQ(manifestQueries[0], "");
    EXPECT_NE(manifestQueries[1], "");
    EXPECT_NE(manifestQueries[2], "");
    for (const cb::Digest& archive : build_.archiveKeys) {
        const std::string index = cu::BuildContentUrl(state_->m_cdnPath, "data", ToKey(archive), ".index");
        EXPECT_EQ(peer_->Requests(Target(index)), 1u) << index;
    }
    EXPECT_EQ(CountOnceStopped("Retry request: '" + manifestPath_ + "' (0, "), 2u);
    EXPECT_EQ(recorder_.Count("A retried request is finished: " + manifestPath_), 1u);
}

// Six corrupted answers use up every attempt: the manifest is a data error, fetched six times.
TEST_F(FetchingOverHttp, ManifestCorruptedSixTimesIsADataError) {
    vesp::InstallManifest manifest;
    EXPECT_EQ(FetchManifestCorrupted(6, &manifest), vesp::E_DATA_ERROR);
    EXPECT_EQ(peer_->Requests(Target(manifestPath_)), 6u);
    EXPECT_EQ(CountOnceStopped("Retry request: '" + manifestPath_ + "' (0, "), 5u);
    EXPECT_EQ(recorder_.Count("A retried request is finished: " + manifestPath_), 0u);
}

}  // namespace
