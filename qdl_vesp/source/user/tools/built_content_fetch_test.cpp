// The fetchers over a build as the content builder publishes it: configurations, encoding table,
// install manifest, archive indices and group, then every file from its archive or stored loose,
// served from the built tree by the scripted downloader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"
#include "qdl_vesp/source/user/tools/built_content_for_tests.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"
#include "qdl_vesp/source/user/tools/fake_downloader_for_tests.h"
#include "testing/world.h"
#include "tools/content_builder/cipher_writer.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace cu = vesp_ContainerlessUpdate;
namespace fs = std::filesystem;
using vesp::Key;

using vesp::test::ReadNative;
using vesp::test::ToKey;


// Each test gets a freshly built tree and a state that knows only the CDN path and the keys of the
// two configurations; everything else is found from there. The fake downloader reads served_ and
// corruptFirst_ at the time of each request, so a test may change them after SetUp.
class FetchingBuiltContent : public ::testing::Test {
protected:
    void SetUp() override {
        // Sizes run from 100 to 15410 bytes and repeat every 11 files. The first byte is i * 17
        // modulo 256, different for all 30, so files of equal size still differ and a mix-up would
        // be noticed.
        for (size_t i = 0; i < 30; ++i) {
            const fs::path path = Native("source/Data/" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".dat");
            fs::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            for (size_t j = 0; j < 100 + 1531 * (i % 11); ++j) out.put(static_cast<char>((i * 17 + j * (j % 7)) & 0xff));
        }
        cb::BuildOptions options;
        // Small archives and regular loose files make both delivery paths occur among 30 files;
        // the counts at the end of FetchEveryFile depend on that.
        options.objectsPerArchive = 5;
        options.looseEvery = 4;
        build_ = cb::BuildContent(Native("source"), Native("cdn"), options);
        fake_ = std::make_shared<vesp::test::FakeDownloader>([this](const qdl::DownloadRequest& request, int attempt) {
            vesp::test::FakeDownloader::Reply reply;
            const std::string path = request.path.GetPath() ? request.path.GetPath() : "";
            const fs::path file = fs::path(served_.empty() ? build_.root : served_) / path;
            if (!fs::is_regular_file(file)) {
                reply.status = qdl::DOWNLOAD_ERR_NOT_AVAILABLE;
                return reply;
            }
            reply.body = ReadNative(file);
            // Flips one bit and keeps the length, so a size check alone would not catch it. A path
            // that is not listed gets a count of 0 from the map and is served unchanged.
            if (attempt < corruptFirst_[path]) reply.body[reply.body.size() / 3] ^= 0x20;
            return reply;
        });
        params_.keyRingText = build_.keyRingText;
        state_ = std::make_unique<vesp::ContainerlessUpdateState>(params_);
        ASSERT_EQ(state_->InitKeyRing(), vesp::E_SUCCESS);
        state_->SetDownloader(fake_);
        state_->m_cdnPath = options.cdnPath;
        state_->m_buildKey = ToKey(build_.buildConfigKey);
        state_->m_cdnKey = ToKey(build_.cdnConfigKey);
    }
    // Gives the host path of a file on the world's C: drive, so what a fetcher writes to C:/game
    // is read back through Native("game").
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }

    // Declared before the downloader and the state, and so destroyed after them.
    thalgrim::testing::ScopedWorld world_;
    // Every file of the build through the fetchers into C:/game, compared with its source.
    void FetchEveryFile() {
        // The order is fixed by what each step needs: the manifest is read with the encoding
        // table, and each file needs the table and the archive group. A failed ASSERT leaves only
        // this helper, and the calling test goes on.
        ASSERT_EQ(cu::FetchBuildConfig(*state_), vesp::E_SUCCESS);
        ASSERT_EQ(cu::FetchCdnConfig(*state_), vesp::E_SUCCESS);
        cu::LoadedEncodingTable table;
        ASSERT_EQ(cu::FetchEncodingTable(*state_, &table), vesp::E_SUCCESS);
        vesp::InstallManifest manifest;
        ASSERT_EQ(cu::FetchInstallManifest(*state_, *table.table, &manifest), vesp::E_SUCCESS);
        vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup> group;
        ASSERT_EQ(cu::MakeDataArchiveGroup(*state_, &group), vesp::E_SUCCESS);
        ASSERT_EQ(manifest.m_numEntries, build_.files.size());
        fs::create_directories(Native("game"));
        size_t archived = 0, loose = 0;
        for (uint32_t i = 0; i < manifest.m_numEntries; ++i) {
            const vesp::InstallEntry& entry = manifest.m_entries[i];
            const std::string target = "C:/game/file" + std::to_string(i);
            {
                // The inner block drops this reference to the handler before the file is read back
                // for comparison.
                vmr::intrusive_ptr<vesp::FileBufferHandler> file(new vesp::FileBufferHandler(target, false, 0, false));
                vesp::ResultCode result =
                    cu::FetchFromArchive(*state_, entry.CKey, cu::LookupIn(group), *table.table, *file);
                // Not found in the archives means the file is stored loose. Any other error skips
                // the second attempt and fails the assertion below.
                if (result == vesp::E_NOT_FOUND) {
                    ++loose;
                    result = cu::FetchLooseFile(*state_, entry.CKey, entry.EKey, entry.ESize, entry.CSize, *file);
                } else {
                    ++archived;
                }
                ASSERT_EQ(result, vesp::E_SUCCESS) << entry.name;
            }
            std::string name = entry.name;
            // The host path needs forward slashes: Data\0\file4.dat becomes Data/0/file4.dat.
            for (char& c : name) c = c == '\\' ? '/' : c;
            EXPECT_EQ(ReadNative(Native("game/file" + std::to_string(i))), ReadNative(Native("source/" + name))) << name;
        }
        // Guards against a build that puts everything in one place, which would leave one of the
        // two paths untested.
        EXPECT_GT(archived, 10u);
        EXPECT_GT(loose, 3u);
        for (const auto& entry : fs::directory_iterator(Native("game"))) {
            EXPECT_EQ(entry.path().filename().string().find(".temp"), std::string::npos);
        }
    }

    cb::BuildResult build_;
    // Root folder the downloader serves from; empty means the built tree.
    std::string served_;
    // Request path to the number of first attempts that get a damaged body.
    std::map<std::string, int> corruptFirst_;
    std::shared_ptr<vesp::test::FakeDownloader> fake_;
    vesp::ContainerlessUpdateParams params_;
    std::unique_ptr<vesp::ContainerlessUpdateState> state_;
};

TEST_F(FetchingBuiltContent, EveryFileArrivesFromItsArchiveOrLoose) {
    const std::string manifestPath =
        cu::BuildContentUrl(state_->m_cdnPath, "data", ToKey(build_.installEKey), nullptr);
    // With 2, attempts 0 and 1 are damaged and the next is good: two retry records and one
    // finished record. The key comes from the fetchers' own URL function, so it matches the
    // requested path.
    corruptFirst_[manifestPath] = 2;
    qdl::test_support::DiagRecorder recorder;
    FetchEveryFile();
    EXPECT_EQ(recorder.Count("Retry request: '" + manifestPath + "' (0, "), 2u);
    EXPECT_EQ(recorder.Count("A retried request is finished: " + manifestPath), 1u);
}

TEST_F(FetchingBuiltContent, PangoletWrappedTreeIsUnwrappedOnTheWay) {
    const cb::Bytes userKey(32, 0x5C);
    served_ = Native("wrapped");
    // The wrapped copy keeps the CDN path below its new root, so the requests stay the same and
    // only the bytes served differ.
    cb::PangoletWrapTree(build_.cdnFolder, served_ + "/" + state_->m_cdnPath, userKey);
    fs::create_directories(Native("keys"));
    const cb::Bytes keyFile = cb::PangoletKeyFile(userKey);
    std::ofstream(Native("keys/game.pk"), std::ios::binary)
        .write(reinterpret_cast<const char*>(keyFile.data()), static_cast<std::streamsize>(keyFile.size()));
    params_.keyDirectory = "C:/keys";
    params_.keyRingText = build_.keyRingText;
    // The key directory is passed in through the parameters, so a new state is made and its path
    // and keys are set again. The downloader is reused.
    state_ = std::make_unique<vesp::ContainerlessUpdateState>(params_);
    ASSERT_EQ(state_->InitKeyRing(), vesp::E_SUCCESS);
    state_->SetDownloader(fake_);
    // Must equal the path the wrapped tree was written under, or no request would find its file.
    state_->m_cdnPath = "tpr/thalgrim";
    state_->m_buildKey = ToKey(build_.buildConfigKey);
    state_->m_cdnKey = ToKey(build_.cdnConfigKey);
    // Together with the key directory this selects the game.pk file written above.
    state_->m_pangoletKeyName = "game";
    ASSERT_EQ(state_->InitPangoletCoder(), vesp::E_SUCCESS);
    ASSERT_NE(state_->Coder(), nullptr);
    FetchEveryFile();
}

}  // namespace
