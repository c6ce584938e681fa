/*
 * Builds a servable content tree from a folder of files and checks such a tree by re-reading it.
 * Build runs in one direction: source files become encoded objects, objects fill archives,
 * archives give indices and a group key, and the manifest, encoding table, configurations and
 * service tables follow, since each stage records keys made by the one before. A patched build
 * runs Build twice on the same root and writes the patches in between, because the new
 * configurations must name them. VerifyTree uses no build result; it recomputes keys from the
 * files on disk and returns mismatches as text, while build failures are thrown.
 */
#include "tools/content_builder/content_tree.h"

#include "tools/content_builder/patch_writer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace thalgrim::content_builder {

namespace fs = std::filesystem;

namespace {

Bytes ReadFileBytes(const fs::path& path) {
    // Opening at the end makes tellg return the file size, so the buffer can be allocated once.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("cannot read " + path.string());
    // Read in one call: a build's programs run to tens of megabytes.
    Bytes bytes(static_cast<size_t>(size));
    in.seekg(0);
    // An empty file skips the read, as there is nothing to fetch; a file that yields fewer bytes
    // than measured makes the read fail and throws.
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

// Creates the missing parent folders first, which key paths need because they lie two folders
// deep. An existing file is truncated, so a later build replaces the files that have fixed names.
void WriteFileBytes(const fs::path& path, const void* data, size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}
void WriteFileBytes(const fs::path& path, const Bytes& bytes) { WriteFileBytes(path, bytes.data(), bytes.size()); }
void WriteFileText(const fs::path& path, const std::string& text) { WriteFileBytes(path, text.data(), text.size()); }

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    // The separator depends on what has been collected so far, so the first item gets none: "a"
    // and "b" give "a b", and an empty list gives an empty string.
    for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

// The index entries of an index file, read with the builder's own reading of the format.
bool ReadIndexEntries(const Bytes& index, IndexFormat* format, std::vector<IndexEntry>* entries) {
    if (index.size() < 20) return false;
    // The last 20 bytes describe the layout of everything before them, so they are decoded first.
    // Tail bytes that are not picked out here are still covered by the comparison at the end.
    const uint8_t* tail = index.data() + index.size() - 20;
    format->version = tail[0];
    format->blockKiB = tail[3];
    format->offsetBytes = tail[4];
    format->sizeBytes = tail[5];
    format->keyBytes = tail[6];
    format->hashBytes = tail[7];
    // The count is little-endian, unlike the sizes and offsets inside the entries, which are read
    // big-endian below.
    const uint32_t count = uint32_t{tail[8]} | uint32_t{tail[9]} << 8 | uint32_t{tail[10]} << 16 | uint32_t{tail[11]} << 24;
    const uint32_t entrySize = format->keyBytes + format->sizeBytes + format->offsetBytes;
    const uint32_t blockBytes = format->blockKiB * 1024;
    // Guards the arithmetic that follows: an entry size of zero would divide by zero, and an entry
    // larger than a block would make perBlock zero. Sizes or offsets wider than 8 bytes would not
    // fit a 64-bit value.
    if (entrySize == 0 || entrySize > blockBytes || format->sizeBytes > 8 || format->offsetBytes > 8) return false;
    const size_t perBlock = blockBytes / entrySize;
    // Rounds up to whole blocks. With 4 KiB blocks and 24-byte entries a block holds 170 entries
    // and 16 bytes of padding, so 171 entries take two blocks.
    const size_t blocks = (count + perBlock - 1) / perBlock;
    // Besides its entries, each block accounts for one key and one hash elsewhere in the file,
    // followed by one more hash and the tail. Demanding the exact size keeps the entry reads below
    // inside the buffer.
    if (index.size() != blocks * (blockBytes + format->keyBytes + format->hashBytes) + format->hashBytes + 20) return false;
    entries->clear();
    for (uint32_t i = 0; i < count; ++i) {
        // Entries never straddle blocks, so the position is found by block and then by slot: with
        // 170 entries per block, entry 170 is slot 0 of block 1.
        const uint8_t* entry = index.data() + (i / perBlock) * blockBytes + (i % perBlock) * entrySize;
        IndexEntry out;
        out.key.assign(entry, entry + format->keyBytes);
        for (uint32_t b = 0; b < format->sizeBytes; ++b) out.size = out.size << 8 | entry[format->keyBytes + b];
        for (uint32_t b = 0; b < format->offsetBytes; ++b)
            out.offset = out.offset << 8 | entry[format->keyBytes + format->sizeBytes + b];
        entries->push_back(std::move(out));
    }
    // Rewriting the entries must give the same bytes: sorted, padded, digests and tail all right.
    return WriteArchiveIndex(*entries, *format) == index;
}

// Returns the value of the first line with exactly this name, so "archives" does not pick up
// "archives-index-size". A missing name and an empty value both give an empty string.
std::string ConfigValue(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        // A line that contains '=' has at least one character, so looking at line[0] after that
        // test is valid.
        if (equals == std::string::npos || line[0] == '#') continue;
        std::string key = line.substr(0, equals);
        // For a name made only of blanks the search returns npos, and npos + 1 wraps to 0, which
        // erases the whole string.
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key != name) continue;
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
    }
    return std::string();
}

// Undoes Join for items without whitespace; empty text gives an empty list, which callers rely on
// for absent configuration values.
std::vector<std::string> Split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string item; in >> item;) out.push_back(item);
    return out;
}

}  // namespace

namespace {

// Writes one complete build below root and returns its keys and sizes. The extra lines are
// appended to the configurations before these are digested, so they change the configuration keys
// as well as the text.
BuildResult Build(const std::string& sourceFolder, const std::string& root, const BuildOptions& options,
                  const std::vector<std::pair<std::string, std::string>>& extraBuildLines,
                  const std::vector<std::pair<std::string, std::string>>& extraCdnLines = {}) {
    BuildResult result;
    result.root = root;
    result.cdnFolder = root + "/" + options.cdnPath;
    const fs::path data = fs::path(result.cdnFolder) / "data";
    const fs::path config = fs::path(result.cdnFolder) / "config";

    // The product files, in name order so the same folder always gives the same build.
    std::vector<std::string> names;
    // Names are relative and use forward slashes, so they do not depend on where the source folder
    // lies or on the platform's separator.
    for (const auto& entry : fs::recursive_directory_iterator(sourceFolder))
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), sourceFolder).generic_string());
    // Directory iteration has no specified order, and the position in this list decides a file's
    // encoding, encryption and archive.
    std::sort(names.begin(), names.end());
    if (names.empty()) throw std::runtime_error("no files in " + sourceFolder);

    std::vector<EncodingEntry> encodingEntries;
    std::vector<InstallRecord> installRecords;
    std::vector<std::vector<IndexEntry>> archiveEntries;
    std::vector<Bytes> archives;
    size_t objectNumber = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const Bytes content = ReadFileBytes(fs::path(sourceFolder) / names[i]);
        // The install record below keeps the size in 32 bits, so larger files must be refused
        // before the cast.
        if (content.size() >= (uint64_t{1} << 32)) throw std::runtime_error("file of 4 GiB or more: " + names[i]);
        // Encodings are dealt out in rotation: with four of them, the file at index 5 gets
        // encodings[1].
        Encoding encoding = options.encodings.empty() ? Encoding{} : options.encodings[i % options.encodings.size()];
        // Counts from 1, so a value of 3 encrypts the files at indices 2, 5 and 8. Only the key is
        // added; the mode and block size of the rotation stay.
        if (options.encryptEvery && (i + 1) % options.encryptEvery == 0) encoding.key = options.blockKey;
        const EncodedObject object = EncodeObject(content, encoding);
        BuiltFile file;
        file.name = names[i];
        // The content key covers the plain file and the encoded key the stored form, so the same
        // content under another encoding keeps its ckey but gets another ekey.
        file.ckey = Md5(content);
        file.ekey = object.ekey;
        file.contentSize = content.size();
        file.encodedSize = object.bytes.size();
        ++objectNumber;
        if (options.looseEvery && objectNumber % options.looseEvery == 0) {
            WriteFileBytes(data / KeyPath(object.ekey), object.bytes);
        } else {
            // Starts a new archive when there is none or the last one is full; a limit of 0 acts
            // as 1. Both vectors grow together, so archives[a] and archiveEntries[a] stay a pair.
            if (archives.empty() || archiveEntries.back().size() >= std::max<size_t>(options.objectsPerArchive, 1)) {
                archives.emplace_back();
                archiveEntries.emplace_back();
            }
            file.archive = static_cast<int>(archives.size() - 1);
            // The offset must be taken before the object is appended. If the archive already holds
            // 100 bytes, the new object starts at offset 100.
            file.offset = archives.back().size();
            archiveEntries.back().push_back(
                IndexEntry{Bytes(object.ekey.begin(), object.ekey.end()), object.bytes.size(), file.offset});
            archives.back().insert(archives.back().end(), object.bytes.begin(), object.bytes.end());
        }
        // Loose and archived objects are both listed here; the table maps keys and does not say
        // where an object is stored.
        encodingEntries.push_back(EncodingEntry{file.ckey, file.ekey, file.contentSize, file.encodedSize, object.espec});
        auto tags = options.fileTags.find(names[i]);
        installRecords.push_back(InstallRecord{names[i], file.ckey, static_cast<uint32_t>(content.size()),
                                               tags != options.fileTags.end() ? tags->second : options.defaultTags});
        result.files.push_back(file);
    }

    if (options.encryptEvery) result.keyRingText = KeyRingLine(options.blockKey);

    // Archives and their indices; the group key over all of them.
    std::vector<GroupArchive> group;
    for (size_t a = 0; a < archives.size(); ++a) {
        const Bytes index = WriteArchiveIndex(archiveEntries[a], options.archiveIndex);
        // An archive is named by the key of its index, not by a digest of its own bytes, so the
        // index has to be made before the archive can be written.
        const Digest key = IndexKey(index);
        WriteFileBytes(data / KeyPath(key), archives[a]);
        WriteFileBytes(data / (KeyPath(key) + ".index"), index);
        result.archiveKeys.push_back(key);
        result.indexSizes.push_back(index.size());
        group.push_back(GroupArchive{options.archiveIndex, archiveEntries[a]});
    }
    // Happens when looseEvery is 1, which sends every object down the loose branch.
    if (group.empty()) throw std::runtime_error("every object is loose: a build needs at least one archive");
    result.groupKey = GroupKey(group);

    // The install manifest, then the encoding table that maps it too; both stored loose.
    const Bytes install = WriteInstallManifest(installRecords, options.tags);
    const EncodedObject installObject = EncodeObject(install, Encoding{'Z', true, 65536, {}});
    WriteFileBytes(data / KeyPath(installObject.ekey), installObject.bytes);
    result.installCKey = Md5(install);
    result.installEKey = installObject.ekey;
    result.installSize = install.size();
    result.installEncodedSize = installObject.bytes.size();
    // The manifest is an object like the product files and must be in the list before the encoding
    // table is written from it.
    encodingEntries.push_back(EncodingEntry{result.installCKey, result.installEKey, result.installSize,
                                            result.installEncodedSize, installObject.espec});
    const Encoding tableEncoding{'Z', true, 65536, {}};
    // The table carries the description of its own encoding, so the text is needed before the
    // table is encoded. It has to match tableEncoding: framed 'Z' blocks of 65536 bytes are
    // described by EncodeObject as "b:{65536*=z}".
    const Bytes encoding = WriteEncodingTable(encodingEntries, "b:{65536*=z}");
    const EncodedObject encodingObject = EncodeObject(encoding, tableEncoding);
    WriteFileBytes(data / KeyPath(encodingObject.ekey), encodingObject.bytes);
    result.encodingCKey = Md5(encoding);
    // The table cannot contain its own keys, as adding them would change its digest; the build
    // configuration carries them instead.
    result.encodingEKey = encodingObject.ekey;
    result.encodingSize = encoding.size();
    result.encodingEncodedSize = encodingObject.bytes.size();

    // The configurations, each named by the digest of its text.
    std::vector<std::string> archiveHex;
    std::vector<std::string> indexSizes;
    // Both lists follow archive order, so the n-th size belongs to the n-th archive key.
    for (size_t a = 0; a < result.archiveKeys.size(); ++a) {
        archiveHex.push_back(Hex(result.archiveKeys[a]));
        indexSizes.push_back(std::to_string(result.indexSizes[a]));
    }
    std::vector<std::pair<std::string, std::string>> cdnLines = {{"archives", Join(archiveHex)},
                                                                 {"archives-index-size", Join(indexSizes)},
                                                                 {"archive-group", Hex(result.groupKey)}};
    cdnLines.insert(cdnLines.end(), extraCdnLines.begin(), extraCdnLines.end());
    const std::string cdnConfig = WriteConfig("CDN Configuration", cdnLines);
    // The digest is taken over the finished text, so every line has to be in place by now; the
    // build configuration below follows the same rule.
    result.cdnConfigKey = Md5(cdnConfig);
    WriteFileText(config / KeyPath(result.cdnConfigKey), cdnConfig);
    // The root value is derived from the product name alone, so two builds with the same options
    // share it. The install and encoding lines put the content key first and the encoded key
    // second, with their sizes in the same order.
    std::vector<std::pair<std::string, std::string>> buildLines = {
        {"root", Hex(Md5(options.product + " root"))},
        {"install", Hex(result.installCKey) + " " + Hex(result.installEKey)},
        {"install-size", std::to_string(result.installSize) + " " + std::to_string(result.installEncodedSize)},
        {"encoding", Hex(result.encodingCKey) + " " + Hex(result.encodingEKey)},
        {"encoding-size", std::to_string(result.encodingSize) + " " + std::to_string(result.encodingEncodedSize)},
        {"build-name", options.product}};
    buildLines.insert(buildLines.end(), extraBuildLines.begin(), extraBuildLines.end());
    const std::string buildConfig = WriteConfig("Build Configuration", buildLines);
    result.buildConfigKey = Md5(buildConfig);
    WriteFileText(config / KeyPath(result.buildConfigKey), buildConfig);

    // The installation table and the patch service's tables.
    result.installationTable = WritePsv(
        {{"Branch", "STRING:0"}, {"Active", "DEC:1"}, {"Build Key", "HEX:16"}, {"CDN Key", "HEX:16"},
         {"Install Key", "HEX:16"}, {"CDN Path", "STRING:0"}, {"CDN Servers", "STRING:0"}, {"Tags", "STRING:0"},
         {"Pangolet", "STRING:0"}, {"Last Activated", "STRING:0"}},
        {{options.branch, "1", Hex(result.buildConfigKey), Hex(result.cdnConfigKey), "", options.cdnPath,
          options.server, options.installTags, "", ""}});
    // This table and the patch service's files have fixed names, so a second build into the same
    // root overwrites them, while files named by other keys remain beside the new ones.
    WriteFileText(fs::path(root) / "installation.psv", result.installationTable);
    if (!result.keyRingText.empty()) WriteFileText(fs::path(root) / "keyring.txt", result.keyRingText);
    // The same text is stored under its key and as "blob/game", and both the blob list and the
    // versions row refer to it by this digest.
    result.productConfigKey = Md5(options.productConfig);
    WriteFileText(config / KeyPath(result.productConfigKey), options.productConfig);
    WriteFileText(fs::path(root) / options.product / "blob" / "game", options.productConfig);
    // The blob list: the row of "all" names the MD5 of "blob/game" in its second cell after "all".
    WriteFileText(fs::path(root) / options.product / "blobs",
                  WritePsv({{"Region", "STRING:0"}, {"InstallBlobMD5", "HEX:16"}, {"GameBlobMD5", "HEX:16"}},
                           {{"all", "", Hex(result.productConfigKey)}}, {"seqn = 1"}));
    WriteFileText(fs::path(root) / options.product / "versions",
                  WritePsv({{"Region", "STRING:0"}, {"BuildConfig", "HEX:16"}, {"CDNConfig", "HEX:16"},
                            {"BuildId", "DEC:4"}, {"VersionsName", "STRING:0"}, {"ProductConfig", "HEX:16"}},
                           {{options.region, Hex(result.buildConfigKey), Hex(result.cdnConfigKey), std::to_string(options.buildId),
                             options.versionsName, Hex(result.productConfigKey)}},
                           {"seqn = 1"}));
    WriteFileText(fs::path(root) / options.product / "cdns",
                  WritePsv({{"Name", "STRING:0"}, {"Path", "STRING:0"}, {"Hosts", "STRING:0"}, {"Servers", "STRING:0"},
                            {"ConfigPath", "STRING:0"}},
                           {{options.region, options.cdnPath, "127.0.0.1", options.server, options.cdnPath + "/config"}},
                           {"seqn = 1"}));
    return result;
}

// Keys are formed the same way as BuiltFile::name, so the two can be matched directly when patches
// are made.
std::map<std::string, Bytes> ReadSource(const std::string& folder) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).generic_string()] = ReadFileBytes(entry.path());
    return files;
}

}  // namespace

BuildResult BuildContent(const std::string& sourceFolder, const std::string& root, const BuildOptions& options) {
    return Build(sourceFolder, root, options, {});
}

// The old build comes first because the patch records need its encoded keys. The new one comes
// last so that the tables with fixed names end up describing it.
PatchedBuild BuildContentWithPatches(const std::string& oldSource, const std::string& newSource, const std::string& root,
                                     const BuildOptions& options) {
    PatchedBuild out;
    out.oldBuild = Build(oldSource, root, options, {});
    const std::map<std::string, Bytes> oldFiles = ReadSource(oldSource);
    const std::map<std::string, Bytes> newFiles = ReadSource(newSource);
    const fs::path patchFolder = fs::path(out.oldBuild.cdnFolder) / "patch";
    std::vector<PatchRecord> records;
    std::vector<IndexEntry> patchEntries;
    Bytes patchArchive;
    for (const BuiltFile& old : out.oldBuild.files) {
        const auto changed = newFiles.find(old.name);
        // The loop runs over the old build's files, so a file that exists only in the new source
        // is never reached; removed and unchanged files are skipped here.
        if (changed == newFiles.end() || changed->second == oldFiles.at(old.name)) continue;
        // The patch works on the plain contents, even though its record below identifies the old
        // file by its encoded key.
        const Bytes patch = WriteZbsdiff(oldFiles.at(old.name), changed->second);
        const Digest patchKey = Md5(patch);
        if (options.patchArchive) {
            // The archive's current size is this patch's offset, so the entry must be recorded
            // before the bytes are appended.
            patchEntries.push_back(IndexEntry{Bytes(patchKey.begin(), patchKey.end()), patch.size(), patchArchive.size()});
            patchArchive.insert(patchArchive.end(), patch.begin(), patch.end());
        } else {
            WriteFileBytes(patchFolder / KeyPath(patchKey), patch);
        }
        // Each record pairs the new content's MD5 and size with a single source: the old file's
        // encoded key and plain size, then the patch's key and size.
        records.push_back(PatchRecord{Md5(changed->second), changed->second.size(),
                                      {PatchEntryRecord{old.ekey, old.contentSize, patchKey,
                                                        static_cast<uint32_t>(patch.size())}}});
        out.patchedFiles.push_back(old.name);
    }
    std::vector<std::pair<std::string, std::string>> patchLines;
    // Without any changed file no manifest is written, its key stays zero and the new build
    // configuration gets no patch lines.
    if (!records.empty()) {
        const PatchManifest manifest = WritePatchManifest(records);
        WriteFileBytes(patchFolder / KeyPath(manifest.key), manifest.bytes);
        out.patchManifestKey = manifest.key;
        out.patchManifestSize = manifest.bytes.size();
        // Both values name the manifest: readers take the one they consume.
        patchLines = {{"patch", Hex(manifest.key) + " " + Hex(manifest.key)},
                      {"patch-size", std::to_string(manifest.bytes.size()) + " " + std::to_string(manifest.bytes.size())}};
    }
    std::vector<std::pair<std::string, std::string>> patchArchiveLines;
    if (!patchEntries.empty()) {
        const Bytes index = WriteArchiveIndex(patchEntries, options.archiveIndex);
        out.patchArchiveKey = IndexKey(index);
        WriteFileBytes(patchFolder / KeyPath(out.patchArchiveKey), patchArchive);
        WriteFileBytes(patchFolder / (KeyPath(out.patchArchiveKey) + ".index"), index);
        // The group key is computed over a list with one archive, since all patches share a single
        // one.
        const Digest group = GroupKey({GroupArchive{options.archiveIndex, patchEntries}});
        patchArchiveLines = {{"patch-archives", Hex(out.patchArchiveKey)},
                             {"patch-archives-index-size", std::to_string(index.size())},
                             {"patch-archive-group", Hex(group)}};
    }
    out.newBuild = Build(newSource, root, options, patchLines, patchArchiveLines);
    return out;
}

std::vector<std::string> VerifyTree(const std::string& cdnFolder) {
    std::vector<std::string> problems;
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& entry : fs::recursive_directory_iterator(cdnFolder))
        if (entry.is_regular_file())
            files.emplace_back(fs::relative(entry.path(), cdnFolder).generic_string(), ReadFileBytes(entry.path()));
    // The lookup below is a binary search by path and needs this order.
    std::sort(files.begin(), files.end());
    auto find = [&](const std::string& path) -> const Bytes* {
        // The comparison looks at paths only; the empty Bytes merely completes the pair.
        auto at = std::lower_bound(files.begin(), files.end(), std::make_pair(path, Bytes()),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
        return at != files.end() && at->first == path ? &at->second : nullptr;
    };
    // "data/<key>" or "patch/<key>" -> the entries and format of that archive's index.
    std::map<std::string, std::vector<IndexEntry>> indices;
    std::map<std::string, IndexFormat> formats;
    std::vector<std::string> cdnConfigs;
    auto nameOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    auto folderMatches = [](const std::string& path, const std::string& hex) {
        const size_t slash = path.rfind('/');
        // Compares the five characters before the last slash with the key's first four digits. In
        // "data/ab/cd/abcd..." that slash is at index 10, so indices 5 to 9, "ab/cd", are
        // compared.
        return slash >= 5 && hex.size() >= 4 && path.compare(slash - 5, 5, hex.substr(0, 2) + "/" + hex.substr(2, 2)) == 0;
    };
    for (const auto& [path, bytes] : files) {
        const std::string name = nameOf(path);
        // An index name is 32 hex digits plus the six characters of ".index", 38 in all.
        const bool isIndex = name.size() == 38 && name.ends_with(".index");
        const std::string hex = isIndex ? name.substr(0, 32) : name;
        const std::string type = path.substr(0, path.find('/'));
        if (!folderMatches(path, hex)) {
            problems.push_back(path + ": not in the folders of its key");
            continue;
        }
        if (type == "config") {
            if (Hex(Md5(bytes)) != hex) problems.push_back(path + ": text digest differs from its name");
            const std::string text(bytes.begin(), bytes.end());
            // Both kinds of configuration lie in the same folder, so a CDN configuration is
            // recognised by this text and kept for the group check at the end.
            if (text.find("archive-group") != std::string::npos) cdnConfigs.push_back(text);
        } else if (isIndex) {
            IndexFormat format;
            std::vector<IndexEntry> entries;
            if (!ReadIndexEntries(bytes, &format, &entries)) {
                problems.push_back(path + ": not a well-formed archive index");
            } else if (Hex(IndexKey(bytes)) != hex) {
                problems.push_back(path + ": footer digest differs from its name");
            } else {
                // Only indices that passed both checks are entered, so the later steps can take a
                // missing entry to mean that there is no valid index.
                indices[type + "/" + hex] = entries;
                formats[type + "/" + hex] = format;
            }
        } else if (find(path + ".index")) {
            // An archive: checked through its index below.
        } else if (type == "patch") {
            // A patch manifest is named by its header (magic to the end of the block table), a
            // patch by all its bytes.
            const bool manifest = bytes.size() >= 10 && bytes[0] == 'P' && bytes[1] == 'A';
            // Ten fixed bytes, then one table entry per block with a length of byte 3 plus 20.
            // With byte 3 at 16 and two blocks this is 10 + 2 * 36 = 82.
            const size_t header = manifest ? 10 + ((size_t{bytes[7]} << 8) | bytes[8]) * (size_t{bytes[3]} + 20) : 0;
            if (manifest && (bytes[9] & 2) == 0 && header <= bytes.size()) {
                if (Hex(Md5(bytes.data(), header)) != hex) problems.push_back(path + ": header digest differs from its name");
            } else if (Hex(Md5(bytes)) != hex) {
                problems.push_back(path + ": digest differs from its name");
            }
        } else {
            Digest ekey;
            // EncodedKeyOf also checks the digests of framed blocks, so a damaged block is
            // reported here even if the header still matches the name.
            if (!EncodedKeyOf(bytes, &ekey) || Hex(ekey) != hex) problems.push_back(path + ": EKey differs from its name");
        }
    }
    // Archives: each entry's object lies inside and carries the key it is indexed under (an
    // object its EKey, a patch the MD5 of its bytes).
    for (const auto& [archiveName, entries] : indices) {
        const std::string type = archiveName.substr(0, archiveName.find('/'));
        const std::string hex = archiveName.substr(type.size() + 1);
        // Rebuilds the stored path from the short map key: "data/abcd..." becomes
        // "data/ab/cd/abcd...".
        const std::string archivePath = type + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
        const Bytes* archive = find(archivePath);
        if (!archive) {
            problems.push_back(archivePath + ": index without its archive");
            continue;
        }
        if (entries.empty()) problems.push_back(archivePath + ": empty archive");
        for (const IndexEntry& entry : entries) {
            Digest key{};
            const bool inside = entry.offset + entry.size <= archive->size();
            const Bytes slice = inside ? Bytes(archive->begin() + static_cast<std::ptrdiff_t>(entry.offset),
                                               archive->begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.size))
                                       : Bytes();
            // A patch always yields a key, so the comma expression assigns it and gives true; an
            // object must also parse as a well-formed stored object.
            const bool named = inside && (type == "patch" ? (key = Md5(slice), true) : EncodedKeyOf(slice, &key));
            // An index may keep shortened keys, so only the digits it holds are compared: a 9-byte
            // key checks the first 18 hex digits.
            if (!named || Hex(key).compare(0, entry.key.size() * 2, Hex(entry.key)) != 0)
                problems.push_back(archivePath + ": object " + Hex(entry.key) + " does not match its entry");
        }
    }
    for (const std::string& text : cdnConfigs) {
        for (const auto& [list, groupName, type] :
             {std::tuple<std::string, std::string, std::string>{"archives", "archive-group", "data"},
              {"patch-archives", "patch-archive-group", "patch"}}) {
            std::vector<GroupArchive> group;
            bool complete = true;
            // The archives are gathered in the order the configuration lists them. A configuration
            // without patch archives gives an empty list, and nothing is checked for it.
            for (const std::string& key : Split(ConfigValue(text, list))) {
                if (!indices.count(type + "/" + key)) {
                    problems.push_back("archive " + key + " of the CDN configuration's " + list + " has no valid index");
                    complete = false;
                    continue;
                }
                group.push_back(GroupArchive{formats[type + "/" + key], indices[type + "/" + key]});
            }
            // With an index missing, the group key would differ for that reason alone, so the
            // comparison is skipped and just the missing index is reported.
            if (complete && !group.empty() && Hex(GroupKey(group)) != ConfigValue(text, groupName))
                problems.push_back(groupName + " differs from the group key of the archives");
        }
    }
    return problems;
}

}  // namespace thalgrim::content_builder
