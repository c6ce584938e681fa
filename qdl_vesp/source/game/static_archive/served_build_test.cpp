// A build as the content builder publishes it, read back by the library the way the update
// reads it: the CDN configuration by the configuration parser, the archive indices into memory,
// one memory group over them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "qdl_vesp/include/game/vesp/config.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"
#include "qdl_vesp/source/game/static_archive/archive_index_test_support.h"
#include "testing/content_server.h"
#include "testing/world.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace fs = std::filesystem;
using vesp::Key;
using vesp::test_support::ToKey;

// Reads the file to its end as raw bytes. A file that cannot be opened gives an empty result and
// no error, so a wrong path shows only in a later size check, parse or index load.
cb::Bytes ReadNative(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return cb::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The update's way: each archive's served index loaded from memory, then one memory group over
// them. indexOf(i) gives archive i's index bytes; a failure is a test failure and leaves no group.
struct MemoryGroup {
    // Keeps the loaded indices alive beside the group. MakeMemoryGroup takes raw pointers from
    // these references, and the patch test reads the first index again after the group is made.
    std::vector<vmr::intrusive_ptr<vesp::StaticArchiveIndex>> indices;
    vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup> group;
};

MemoryGroup MakeMemoryGroup(const std::vector<Key>& archives, const Key& groupKey,
                            const std::function<cb::Bytes(size_t)>& indexOf) {
    MemoryGroup out;
    std::vector<vesp::StaticArchiveIndex*> sources;
    for (size_t a = 0; a < archives.size(); ++a) {
        out.indices.emplace_back(new vesp::StaticArchiveIndex());
        // Loading checks the index against the archive's key, so bytes returned for the wrong
        // archive fail here. EXPECT rather than ASSERT lets the loop go on and name each archive
        // that fails; ASSERT could not be used anyway, since this function returns a value.
        EXPECT_EQ(vesp::test_support::LoadFromMemory(*out.indices.back(), indexOf(a), archives[a]), vesp::E_SUCCESS) << a;
        sources.push_back(out.indices.back().Get());
    }
    vesp::StaticArchiveIndexGroup* raw = nullptr;
    // Entry i of archives and entry i of sources must belong together. The loop above keeps them
    // parallel by adding one source for each archive, even when its load failed.
    EXPECT_EQ(vesp::StaticArchiveIndexGroup::Create(&raw, groupKey, archives.data(), static_cast<uint32_t>(archives.size()),
                                                   sources.data()),
              vesp::E_SUCCESS);
    out.group = raw;
    return out;
}

class ServedBuild : public ::testing::Test {
protected:
    // Maps a relative name to the host path below the test world's drive C, so the tests can use
    // ordinary file streams and the builder on it.
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }
    // Writes files whose bytes depend only on their number, so each run builds from the same
    // source. Sizes run from 40 bytes (file 0) to 21974 (file 22), then start again: file 23 has
    // 40 bytes too. Its first byte is 201 where file 0 has 0, so the contents still differ. Size
    // repeats every 23 files and the first byte every 256, so none of the up to 257 files used
    // here are equal.
    void MakeSource(size_t files) const {
        for (size_t i = 0; i < files; ++i) {
            // The folder is the number modulo 7: file 10 goes to source/Data/3. Tests that name a
            // file directly depend on this rule.
            const fs::path path = Native("source/Data/" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".dat");
            fs::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            for (size_t j = 0; j < 40 + 997 * (i % 23); ++j) out.put(static_cast<char>((i * 31 + j * (j % 13)) & 0xff));
        }
    }
    fs::path CdnFile(const cb::BuildResult& build, const cb::Digest& key, const std::string& folder,
                     const std::string& suffix = "") const {
        return fs::path(build.cdnFolder) / folder / (cb::KeyPath(key) + suffix);
    }
    // The CDN configuration as the library parses it.
    vesp::CdnConfig ParseCdnConfig(const cb::BuildResult& build) const {
        const cb::Bytes text = ReadNative(CdnFile(build, build.cdnConfigKey, "config"));
        vesp::CdnConfig config;
        // Parse receives only the text, so the configuration's own key is set separately.
        config.configKey = ToKey(build.cdnConfigKey);
        EXPECT_TRUE(config.Parse(reinterpret_cast<const char*>(text.data()), text.size()));
        return config;
    }

    // gtest constructs a new fixture for each test, so every test starts with its own world and
    // shares no source or build with the others.
    thalgrim::testing::ScopedWorld world_;
};

// Every object stored in an archive is found through the group, at a span of its archive whose
// bytes carry its EKey; the merged key is the configuration's "archive-group".
TEST_F(ServedBuild, GroupOfServedIndicesFindsEveryArchivedObject) {
    MakeSource(60);
    cb::BuildOptions options;
    // Small archives and some loose objects make the loop below meet both answers of Find: a
    // location, and E_NOT_FOUND.
    options.objectsPerArchive = 7;
    options.looseEvery = 9;
    const cb::BuildResult build = cb::BuildContent(Native("source"), Native("cdn"), options);
    EXPECT_EQ(cb::VerifyTree(build.cdnFolder), std::vector<std::string>{});
    const vesp::CdnConfig config = ParseCdnConfig(build);
    // Has to stop the test on a mismatch, because the lambda below uses a position in
    // config.archives to index build.archiveKeys as well.
    ASSERT_EQ(config.archives.size(), build.archiveKeys.size());
    EXPECT_EQ(config.archiveGroup, ToKey(build.groupKey));

    const MemoryGroup made = MakeMemoryGroup(config.archives, config.archiveGroup, [&](size_t a) {
        const cb::Bytes bytes = ReadNative(fs::path(build.cdnFolder) / "data" / (cb::KeyPath(build.archiveKeys[a]) + ".index"));
        // The size recorded in the configuration must be that of the index file on disk.
        EXPECT_EQ(bytes.size(), config.archiveIndexSizes[a]);
        return bytes;
    });
    ASSERT_TRUE(made.group);
    vesp::StaticArchiveIndexGroup* group = made.group.Get();
    size_t archived = 0;
    for (const cb::BuiltFile& file : build.files) {
        vesp::Span location;
        Key archive;
        const vesp::ResultCode found = group->Find(&location, &archive, ToKey(file.ekey));
        // A negative archive number marks an object stored as a file of its own. The group must
        // not know it, and there is no archive to compare, so the loop moves on.
        if (file.archive < 0) {
            EXPECT_EQ(found, vesp::E_NOT_FOUND) << file.name << " is stored loose";
            continue;
        }
        ++archived;
        ASSERT_EQ(found, vesp::E_SUCCESS) << file.name;
        EXPECT_EQ(archive, config.archives[file.archive]);
        const cb::Bytes stored = ReadNative(CdnFile(build, build.archiveKeys[file.archive], "data"));
        // Guards the iterators below: a span past the end of the archive must stop the test before
        // bytes are taken from it.
        ASSERT_LE(location.offset + location.size, stored.size());
        cb::Digest ekey;
        // The key is worked out again from the bytes in the span, so offset and size are tested
        // against the stored data and not only against the builder's records.
        ASSERT_TRUE(cb::EncodedKeyOf(cb::Bytes(stored.begin() + location.offset,
                                               stored.begin() + location.offset + location.size),
                                     &ekey));
        EXPECT_EQ(ekey, file.ekey) << file.name;
    }
    // Without this count the test would also pass if the build had left nearly everything loose
    // and the success branch had hardly run.
    EXPECT_GT(archived, 40u);
}

// 257 archives of one object each: the group's offset field grows by a second byte of archive
// number and every object is found in its own archive.
TEST_F(ServedBuild, TwoHundredFiftySevenArchives) {
    MakeSource(257);
    cb::BuildOptions options;
    options.objectsPerArchive = 1;
    const cb::BuildResult build = cb::BuildContent(Native("source"), Native("cdn"), options);
    const vesp::CdnConfig config = ParseCdnConfig(build);
    // The archives are numbered 0 to 256, and 256 is the first number that does not fit in one
    // byte. Fewer archives would not reach the case this test is for.
    ASSERT_EQ(config.archives.size(), 257u);
    const MemoryGroup made = MakeMemoryGroup(config.archives, config.archiveGroup, [&](size_t a) {
        return ReadNative(fs::path(build.cdnFolder) / "data" / (cb::KeyPath(build.archiveKeys[a]) + ".index"));
    });
    ASSERT_TRUE(made.group);
    vesp::StaticArchiveIndexGroup* group = made.group.Get();
    // The group's offset field holds the archive number in addition to the offset within the
    // archive. If an archive's own offsets take 4 bytes, the group's take 6.
    EXPECT_EQ(group->GetLayout().offsetBytes, options.archiveIndex.offsetBytes + 2u);
    for (const cb::BuiltFile& file : build.files) {
        vesp::Span location;
        Key archive;
        ASSERT_EQ(group->Find(&location, &archive, ToKey(file.ekey)), vesp::E_SUCCESS);
        // file.archive is used as an index without a test for loose objects; the ASSERT above has
        // already required that the group knows the object.
        EXPECT_EQ(archive, config.archives[file.archive]);
        // The only object of an archive starts at its first byte and has the full encoded size.
        EXPECT_EQ(location.offset, 0u);
        EXPECT_EQ(location.size, file.encodedSize);
    }
}

// The verifier notices a stored object whose bytes changed, and a configuration whose group key
// does not match its archives.
TEST_F(ServedBuild, VerifierFindsRenamedAndChangedFiles) {
    MakeSource(12);
    const cb::BuildResult build = cb::BuildContent(Native("source"), Native("cdn"), cb::BuildOptions{});
    // The tree must pass before it is changed, so that the problems found later come from the two
    // changes below.
    ASSERT_EQ(cb::VerifyTree(build.cdnFolder), std::vector<std::string>{});
    const fs::path archive = CdnFile(build, build.archiveKeys[0], "data");
    {
        // Opening for both input and output keeps the existing content; output alone would empty
        // the archive. The inner scope closes the stream, so the changed byte is on disk before
        // the verifier reads it.
        std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(30);
        file.put('\x55');
    }
    const fs::path installObject = CdnFile(build, build.installEKey, "data");
    // The object keeps its bytes and its folder and only its name changes, so the name no longer
    // agrees with the folders around it.
    fs::rename(installObject, installObject.parent_path() / "00000000000000000000000000000000");
    const auto problems = cb::VerifyTree(build.cdnFolder);
    // A lower bound, since one change may be reported in more than one way. The exact counts are
    // checked below for the two messages of interest.
    ASSERT_GE(problems.size(), 2u);
    size_t archiveProblems = 0, misplaced = 0;
    for (const std::string& problem : problems) {
        // Each comparison adds 0 or 1. The total of one for the archive shows that the damage is
        // reported for a single object and not for its neighbours.
        archiveProblems += problem.find(cb::Hex(build.archiveKeys[0]) + ": object") != std::string::npos;
        misplaced += problem.find("00000000000000000000000000000000: not in the folders of its key") != std::string::npos;
    }
    EXPECT_EQ(archiveProblems, 1u);
    EXPECT_EQ(misplaced, 1u);
}

// The same over HTTP: the indices as nginx serves them, fetched whole, make the group.
TEST_F(ServedBuild, IndicesFetchedFromNginxFormTheGroup) {
    // GTEST_SKIP leaves the test at once, so nothing is built on a machine without nginx.
    if (thalgrim::testing::NginxServer::Executable().empty()) GTEST_SKIP() << "nginx is not installed";
    MakeSource(30);
    thalgrim::testing::ContentServer server;
    cb::BuildOptions options;
    options.objectsPerArchive = 5;
    // Builds straight into the server's root, so the tree that is served is the tree that was
    // built.
    const cb::BuildResult build = cb::BuildContent(Native("source"), server.Root(), options);
    ASSERT_TRUE(server.Start()) << server.Error();
    // Returns whatever body curl printed, without looking at the status. A failed request is
    // noticed by the parser or by the index checks that follow.
    auto fetch = [&](const std::string& path) {
        const std::string body = thalgrim::testing::Curl(server.Url(path)).output;
        return cb::Bytes(body.begin(), body.end());
    };
    const cb::Bytes text = fetch("/" + options.cdnPath + "/config/" + cb::KeyPath(build.cdnConfigKey));
    vesp::CdnConfig config;
    ASSERT_TRUE(config.Parse(reinterpret_cast<const char*>(text.data()), text.size()));
    const MemoryGroup made = MakeMemoryGroup(config.archives, config.archiveGroup, [&](size_t a) {
        char path[64];
        // The path is written into a fixed buffer; a result below the buffer's size is taken as
        // proof that it fitted.
        EXPECT_LT(config.archives[a].ToCdnPath(path, sizeof path), sizeof path);
        return fetch("/" + options.cdnPath + "/data/" + path + ".index");
    });
    ASSERT_TRUE(made.group);
    vesp::StaticArchiveIndexGroup* group = made.group.Get();
    for (const cb::BuiltFile& file : build.files) {
        vesp::Span location;
        Key archive;
        ASSERT_EQ(group->Find(&location, &archive, ToKey(file.ekey)), vesp::E_SUCCESS) << file.name;
        EXPECT_EQ(location.offset, file.offset);
    }
    // Counts requests, so a repeated or additional fetch fails the test. Six archives, for
    // example, must leave seven lines in the log.
    EXPECT_EQ(server.AccessLog().size(), 1 + config.archives.size()) << "the configuration and each index, once";
}

// A second build's patches in a patch archive: its group, made from the CDN configuration's
// "patch-archives" and "patch-archive-group", finds every patch, whose bytes carry its key.
TEST_F(ServedBuild, PatchArchiveGroupFindsEveryPatch) {
    MakeSource(20);
    fs::copy(Native("source"), Native("newer"), fs::copy_options::recursive);
    // Names must follow MakeSource's folder rule (12 % 7 is 5). Append mode would create a
    // misspelt file instead of failing, and the count of patched files would then be wrong. Each
    // temporary stream closes at the end of its statement, before the build reads the files.
    for (const char* name : {"newer/Data/1/file1.dat", "newer/Data/3/file10.dat", "newer/Data/5/file12.dat"})
        std::ofstream(Native(name), std::ios::binary | std::ios::app) << "more bytes";
    cb::BuildOptions options;
    options.patchArchive = true;
    const cb::PatchedBuild both = cb::BuildContentWithPatches(Native("source"), Native("newer"), Native("cdn"), options);
    ASSERT_EQ(both.patchedFiles.size(), 3u);
    EXPECT_EQ(cb::VerifyTree(both.newBuild.cdnFolder), std::vector<std::string>{});
    const vesp::CdnConfig config = ParseCdnConfig(both.newBuild);
    ASSERT_EQ(config.patchArchives.size(), 1u);
    const fs::path patchFolder = fs::path(both.newBuild.cdnFolder) / "patch";
    const cb::Bytes index = ReadNative(patchFolder / (cb::KeyPath(both.patchArchiveKey) + ".index"));
    ASSERT_EQ(index.size(), config.patchArchiveIndexSizes[0]);
    // The archive number can be ignored because the configuration was just found to list exactly
    // one patch archive.
    const MemoryGroup made = MakeMemoryGroup(config.patchArchives, config.patchArchiveGroup, [&](size_t) { return index; });
    ASSERT_TRUE(made.group);
    vesp::StaticArchiveIndexGroup* group = made.group.Get();
    vesp::StaticArchiveIndex* loaded = made.indices[0].Get();
    const cb::Bytes archive = ReadNative(patchFolder / cb::KeyPath(both.patchArchiveKey));
    EXPECT_EQ(loaded->GetLayout().count, 3u);
    for (uint32_t b = 0; b < loaded->GetLayout().blockCount; ++b) {
        // GetBlockEntries writes up to entriesPerBlock elements into each array, so both are given
        // that size even though the last block may hold fewer.
        std::vector<vesp::Span> locations(loaded->GetLayout().entriesPerBlock);
        std::vector<Key> keys(loaded->GetLayout().entriesPerBlock);
        const uint32_t count = loaded->GetBlockEntries(b, locations.data(), keys.data());
        for (uint32_t i = 0; i < count; ++i) {
            vesp::Span location;
            Key found;
            ASSERT_EQ(group->Find(&location, &found, keys[i]), vesp::E_SUCCESS);
            EXPECT_EQ(found, config.patchArchives[0]);
            ASSERT_LE(location.offset + location.size, archive.size());
            // A patch's key is the MD5 of its stored bytes as they are, unlike the archived
            // content above, whose key comes from EncodedKeyOf.
            EXPECT_EQ(ToKey(cb::Md5(archive.data() + location.offset, location.size)), keys[i]);
        }
    }
}

// The tables that point the setup and the update at the build, read by the library's readers.
TEST_F(ServedBuild, TablesNameTheBuild) {
    MakeSource(5);
    cb::BuildOptions options;
    options.server = "http://127.0.0.1:4321";
    const cb::BuildResult build = cb::BuildContent(Native("source"), Native("cdn"), options);
    {
        std::ifstream in(Native("cdn/installation.psv"));
        vesp::InstallationInfo table;
        ASSERT_TRUE(table.Load(in));
        // Exactly one row is required before front() is used, here and in the two tables below.
        ASSERT_EQ(table.Rows().size(), 1u);
        const vesp::InstallInfoEntry& row = table.Rows().front();
        EXPECT_EQ(row.Branch, options.branch);
        EXPECT_EQ(row.BuildKey, ToKey(build.buildConfigKey));
        EXPECT_EQ(row.CDNKey, ToKey(build.cdnConfigKey));
        EXPECT_EQ(row.CDNPath, options.cdnPath);
        EXPECT_EQ(row.CDNServers, std::vector<std::string>{options.server});
        EXPECT_EQ(row.Tags, "Windows enUS");
        EXPECT_TRUE(row.InstallKey.IsEmpty());
    }
    {
        // This table and the next lie in a folder named after the product, while the installation
        // table lies at the top of the tree.
        std::ifstream in(Native("cdn/" + options.product + "/versions"));
        vesp::VersionInfo table;
        ASSERT_TRUE(table.Load(in));
        ASSERT_EQ(table.Rows().size(), 1u);
        EXPECT_EQ(table.Rows().front().Region, options.region);
        EXPECT_EQ(table.Rows().front().BuildConfig, ToKey(build.buildConfigKey));
        EXPECT_EQ(table.Rows().front().ProductConfig, ToKey(build.productConfigKey));
    }
    {
        std::ifstream in(Native("cdn/" + options.product + "/cdns"));
        vesp::CDNInfo table;
        ASSERT_TRUE(table.Load(in));
        ASSERT_EQ(table.Rows().size(), 1u);
        EXPECT_EQ(table.Rows().front().Path, options.cdnPath);
        EXPECT_EQ(table.Rows().front().Servers, std::vector<std::string>{options.server});
    }
    const cb::Bytes text = ReadNative(CdnFile(build, build.buildConfigKey, "config"));
    vesp::BuildConfig config;
    // Unlike the CDN configuration's parser, this one is given the expected key together with the
    // text.
    ASSERT_TRUE(config.Parse(reinterpret_cast<const char*>(text.data()), text.size(), ToKey(build.buildConfigKey)));
    // Element 0 of a pair is compared with the content key and element 1 with the encoded key;
    // install follows the same order.
    EXPECT_EQ(config.encoding[0], ToKey(build.encodingCKey));
    EXPECT_EQ(config.encoding[1], ToKey(build.encodingEKey));
    EXPECT_EQ(config.encodingSize[0], build.encodingSize);
    EXPECT_EQ(config.install[1], ToKey(build.installEKey));
    EXPECT_FALSE(config.plainData);
}

}  // namespace
