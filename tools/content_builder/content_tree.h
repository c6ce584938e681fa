// A whole product build from a folder of files, written as the content servers serve it:
//   <root>/<cdn path>/data/ab/cd/<archive key> and "<archive key>.index"   archives and indices
//   <root>/<cdn path>/data/ab/cd/<EKey>        loose objects, the install manifest, the encoding table
//   <root>/<cdn path>/config/ab/cd/<key>       build and CDN configurations (key = MD5 of the text)
//   <root>/installation.psv                    the installation table for the update
//   <root>/<product>/versions, cdns, blobs, blob/game   the patch service's tables and the
//                                              product configuration (also under config/ by its MD5)
// The same input and options give the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/content_builder/archive_index_writer.h"
#include "tools/content_builder/content_digest.h"
#include "tools/content_builder/object_writer.h"
#include "tools/content_builder/table_writer.h"

namespace thalgrim::content_builder {

struct BuildOptions {
    std::string product = "thalgrim";
    std::string cdnPath = "tpr/thalgrim";
    std::string region = "eu";
    std::string branch = "thalgrim";
    std::string server = "http://127.0.0.1:8080";  // the content server, as the installation names it
    // The build's number and version text in the patch service's "versions" row.
    std::uint32_t buildId = 1;
    std::string versionsName = "1.0.0.1";
    size_t objectsPerArchive = 8;
    // Every looseEvery-th object (counting from 1) is stored loose only; 0: none.
    size_t looseEvery = 0;
    IndexFormat archiveIndex;
    std::vector<TagDefinition> tags = {{"OSX", 1}, {"Windows", 1}, {"deDE", 2}, {"enUS", 2}};
    // Tags of a file by its relative name; files not named get defaultTags.
    std::map<std::string, std::vector<std::string>> fileTags;
    std::vector<std::string> defaultTags = {"Windows", "enUS"};
    // The installation's tag text ("Windows enUS").
    std::string installTags = "Windows enUS";
    // A build whose files carry no language: only the platform tags are defined, every file and
    // the installation carry "Windows".
    void LanguageNeutral() {
        tags = {{"OSX", 1}, {"Windows", 1}};
        defaultTags = {"Windows"};
        installTags = "Windows";
    }
    // Per-file encodings in turn; empty: plain framed blocks for every file.
    std::vector<Encoding> encodings = {{'N', true, 16384, {}}, {'Z', true, 16384, {}}, {'4', true, 65536, {}},
                                       {'Z', false, 0, {}}};
    // The product configuration the setup reads (its Windows tags and update method), served
    // under the CDN's config path by its MD5 and by the patch service as "blob/game".
    std::string productConfig =
        "{\"all\":{\"config\":{\"update_method\":\"containerless_krvx\"}},"
        "\"platform\":{\"win\":{\"config\":{\"tags\":[\"Windows\"]}}}}\n";
    // A second build's patches packed into one patch archive with its index (listed as
    // "patch-archives" with "patch-archive-group") instead of stored loose.
    bool patchArchive = false;
    // Every encryptEvery-th product file (counting from 1) has its blocks encrypted under
    // blockKey; 0: none.
    size_t encryptEvery = 0;
    BlockKey blockKey = {'S', {'t', 'k', 'e', 'y', '0', '1'}, Bytes(16, 0x5a), {1, 2, 3, 4, 5, 6, 7, 8}};
};

struct BuiltFile {
    std::string name;
    Digest ckey{};
    Digest ekey{};
    uint64_t contentSize = 0;
    uint64_t encodedSize = 0;
    int archive = -1;  // -1: loose
    uint64_t offset = 0;
};

struct BuildResult {
    std::string root;       // the folder the tree was written to
    std::string cdnFolder;  // root + "/" + cdn path
    Digest buildConfigKey{};
    Digest cdnConfigKey{};
    Digest groupKey{};
    Digest encodingCKey{}, encodingEKey{};
    uint64_t encodingSize = 0, encodingEncodedSize = 0;
    Digest installCKey{}, installEKey{};
    uint64_t installSize = 0, installEncodedSize = 0;
    std::vector<Digest> archiveKeys;
    std::vector<uint64_t> indexSizes;
    std::vector<BuiltFile> files;
    std::string installationTable;  // the PSV text also written to installation.psv
    std::string keyRingText;        // the key ring the update needs for encrypted blocks
    Digest productConfigKey{};
};

// Throws std::runtime_error on unreadable input or an unwritable root.
BuildResult BuildContent(const std::string& sourceFolder, const std::string& root, const BuildOptions& options);

struct PatchedBuild {
    BuildResult oldBuild;
    BuildResult newBuild;
    Digest patchManifestKey{};
    uint64_t patchManifestSize = 0;
    std::vector<std::string> patchedFiles;  // names present in both builds with other content
    Digest patchArchiveKey{};               // with BuildOptions::patchArchive
};

// Two builds in one tree: the old one from oldSource, then the new one from newSource, whose build
// configuration names ("patch = K K", "patch-size = S S", both values equal) a patch manifest at
// "patch/ab/cd/<K>" with, for every file of both builds whose content changed, one ZBSDIFF1 patch
// from the old file (named by its EKey) stored loose at "patch/ab/cd/<MD5 of the patch>" (or in a
// patch archive "patch/ab/cd/<archive key>" with its ".index"). The
// installation and patch-service tables name the new build.
PatchedBuild BuildContentWithPatches(const std::string& oldSource, const std::string& newSource, const std::string& root,
                                     const BuildOptions& options);

// Re-reads a tree below cdnFolder: every stored name matches its digest rule (configurations by
// their text, indices by their footer, archives by their index, objects by their EKey rule),
// every archive's entries lie inside it and each CDN configuration's "archive-group" equals the
// group key recomputed from the indices. The problems found, one line each.
std::vector<std::string> VerifyTree(const std::string& cdnFolder);

}  // namespace thalgrim::content_builder
