// The builder's output read back with the codec libraries and the formats' own rules, so a build
// that the library later refuses points at the library, not at the builder.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "tools/content_builder/content_tree.h"
#include "tools/content_builder/patch_writer.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace fs = std::filesystem;

// Each step shifts the earlier bytes up by eight bits, so the bytes 01 02 give 0x0102. A count
// above 8 would push the first bytes out of the result.
uint64_t BigEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

cb::Bytes Inflate(const uint8_t* data, size_t size, size_t expected, size_t* consumed = nullptr) {
    cb::Bytes out(expected + 1);  // room for one byte more: a stream that runs long is caught
    z_stream stream{};
    // A zero-initialized z_stream selects zlib's default allocator, and inflateInit expects the
    // zlib header in front of the data.
    inflateInit(&stream);
    stream.next_in = const_cast<uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for the whole stream in one call. Z_STREAM_END comes back only if the stream,
    // its checksum included, ended within the output space.
    const int result = inflate(&stream, Z_FINISH);
    EXPECT_EQ(result, Z_STREAM_END);
    if (consumed) *consumed = size - stream.avail_in;
    EXPECT_EQ(stream.total_out, expected);
    inflateEnd(&stream);
    // Drops the spare byte again, so callers get exactly the expected size even after a failed
    // expectation.
    out.resize(expected);
    return out;
}

// A block's data in its mode ('N', 'Z', '4'), decoded by the codec libraries.
cb::Bytes DecodeBlock(const uint8_t* block, size_t size, size_t decoded) {
    switch (block[0]) {
    // Plain data is whatever follows the mode byte; the decoded size is not compared here but by
    // the callers.
    case 'N': return cb::Bytes(block + 1, block + size);
    case 'Z': return Inflate(block + 1, size - 1, decoded);
    case '4': {
        EXPECT_EQ(block[1], 1);
        // After the mode byte and a byte of 1 come the decoded total in 8 bytes and the block size
        // as a power of two, so the first LZ4 block starts at 1 + 1 + 8 + 1 = 11. An exponent of
        // 16 means blocks of 65536 bytes.
        const uint64_t total = BigEndian(block + 2, 8);
        const size_t blockBytes = size_t{1} << block[10];
        cb::Bytes out(total);
        size_t at = 11;
        for (size_t done = 0; done < total; done += blockBytes) {
            const size_t chunk = std::min(blockBytes, total - done);
            // The blocks carry no encoded length. LZ4_decompress_fast is told how many bytes to
            // produce and returns how many it consumed, which is the way to the next block. It
            // does not know where the input ends, so the data has to be well formed.
            const int read = LZ4_decompress_fast(reinterpret_cast<const char*>(block + at),
                                                 reinterpret_cast<char*>(out.data() + done), static_cast<int>(chunk));
            EXPECT_GT(read, 0);
            at += static_cast<size_t>(read);
        }
        EXPECT_EQ(at, size) << "the blocks end the stream";
        return out;
    }
    }
    ADD_FAILURE() << "mode " << block[0];
    return {};
}

// Gives repeatable test bytes from 0 to 250: Content(4, 9) is 0, 9, 18, 27. The i >> 7 term shifts
// the pattern by one every 128 bytes. A shorter size with the same seed is a prefix of the longer
// one.
cb::Bytes Content(size_t size, unsigned seed) {
    cb::Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * seed + (i >> 7)) % 251);
    return out;
}

TEST(ContentObjects, FramesDecodeWithTheCodecLibrariesAndCarryTheirKeys) {
    // With blocks of 65536 bytes, 150000 bytes make three: two full ones and a last one of 18928.
    // This is where the count of 3 below comes from.
    const cb::Bytes content = Content(150000, 7);
    for (char mode : {'N', 'Z', '4'}) {
        for (bool framed : {true, false}) {
            const cb::EncodedObject object = cb::EncodeObject(content, cb::Encoding{mode, framed, 65536, {}});
            const cb::Bytes& bytes = object.bytes;
            ASSERT_EQ(std::memcmp(bytes.data(), "VRBK", 4), 0);
            const uint32_t header = static_cast<uint32_t>(BigEndian(bytes.data() + 4, 4));
            cb::Digest ekey;
            ASSERT_TRUE(cb::EncodedKeyOf(bytes, &ekey));
            EXPECT_EQ(ekey, object.ekey);
            cb::Bytes decoded;
            if (!framed) {
                EXPECT_EQ(header, 0u);
                EXPECT_EQ(object.ekey, cb::Md5(bytes)) << "an unsized frame is named by all its bytes";
                // Without a block table the single block starts right after the 4 magic bytes and
                // the 4-byte header size of zero.
                decoded = DecodeBlock(bytes.data() + 8, bytes.size() - 8, content.size());
            } else {
                const uint32_t count = static_cast<uint32_t>(BigEndian(bytes.data() + 9, 3));
                EXPECT_EQ(bytes[8], 0x0F);
                EXPECT_EQ(count, 3u);
                // The header is 12 fixed bytes plus 24 for each block: encoded size in 4, decoded
                // size in 4, MD5 of the encoded block in 16. Three blocks give 84, which is also
                // where the first block's data begins.
                EXPECT_EQ(header, 12 + 24 * count);
                EXPECT_EQ(object.ekey, cb::Md5(bytes.data(), header)) << "a framed object is named by its header";
                size_t at = header;
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t* entry = bytes.data() + 12 + 24 * i;
                    const size_t encodedSize = BigEndian(entry, 4);
                    const size_t decodedSize = BigEndian(entry + 4, 4);
                    // The header alone names the object, so these block digests are what ties the
                    // data after the header to that name.
                    EXPECT_EQ(cb::Md5(bytes.data() + at, encodedSize), *reinterpret_cast<const cb::Digest*>(entry + 8));
                    const cb::Bytes part = DecodeBlock(bytes.data() + at, encodedSize, decodedSize);
                    EXPECT_EQ(part.size(), decodedSize);
                    decoded.insert(decoded.end(), part.begin(), part.end());
                    at += encodedSize;
                }
                // The encoded sizes must add up to the end of the object, so no stray bytes follow
                // the last block.
                EXPECT_EQ(at, bytes.size());
            }
            EXPECT_EQ(decoded, content) << mode << framed;
        }
    }
}

// Stream ciphers are their own inverse: the block's body encrypted again gives the inner block;
// the header names the key, the IV and the cipher.
TEST(ContentObjects, EncryptedBlocksCarryTheirKeyAndInvert) {
    const cb::Bytes inner = cb::EncodeBlock('N', Content(300, 3).data(), 300);
    for (char cipher : {'S', 'A'}) {
        const cb::BlockKey key{cipher, {'k', 'e', 'y', '1'}, cb::Bytes(16, 0x11), {9, 8, 7}};
        const cb::Bytes block = cb::EncryptBlock(inner, key, 2);
        // The header adds 4 bytes of key id, 3 of IV and four single bytes: the 'E', the two
        // lengths and the cipher letter. The ciphered body therefore starts at byte 11.
        ASSERT_EQ(block.size(), inner.size() + 4 + 4 + 3);
        EXPECT_EQ(cb::Bytes(block.begin(), block.begin() + 11), (cb::Bytes{'E', 4, 'k', 'e', 'y', '1', 3, 9, 8, 7, static_cast<uint8_t>(cipher)}));
        const cb::Bytes body(block.begin() + 11, block.end());
        EXPECT_NE(body, inner);
        // EncryptBlock does not look at what the inner bytes mean, so a ciphered body can be
        // passed in as if it were an inner block. The key and the block number must be the same as
        // before.
        const cb::Bytes again = cb::EncryptBlock(body, key, 2);
        EXPECT_EQ(cb::Bytes(again.begin() + 11, again.end()), inner) << cipher;
        // For Salsa20 the number changes the nonce, for ARC4 it changes the MD5 that serves as
        // key.
        EXPECT_NE(cb::EncryptBlock(inner, key, 3), block) << "each block number has its own keystream";
    }
    // The ring line holds the id and the key in hex; the cipher and the IV are left out because
    // the block header carries them.
    EXPECT_EQ(cb::KeyRingLine(cb::BlockKey{'S', {'k', 'e', 'y', '1'}, {0xab, 0xcd}, {}}), "key-6b657931 = abcd\n");
}

// Pangolet wrapping at any offset equals one pass over the whole object.
TEST(ContentObjects, PangoletWrappingIsPositional) {
    // The two sizes take different branches in Salsa20At: 16 bytes the 128-bit key setup, 32 bytes
    // the 256-bit one.
    for (size_t keySize : {size_t{16}, size_t{32}}) {
        const cb::Bytes userKey(keySize, 0x42);
        const cb::Bytes keyFile = cb::PangoletKeyFile(userKey);
        ASSERT_EQ(keyFile.size(), keySize + 4);
        const cb::Digest check = cb::Md5(userKey);
        EXPECT_EQ(std::memcmp(keyFile.data() + keySize, check.data(), 4), 0);
        const cb::Digest urlKey = cb::Md5(std::string("object"));
        cb::Bytes whole = Content(1000, 5);
        // The cut at 100 is no multiple of 64 on purpose: the tail starts 36 bytes into the second
        // keystream block, so both the block counter and the skipped bytes are put to the test.
        cb::Bytes head(whole.begin(), whole.begin() + 100), tail(whole.begin() + 100, whole.end());
        cb::PangoletCrypt(whole, userKey, urlKey, 0);
        cb::PangoletCrypt(head, userKey, urlKey, 0);
        cb::PangoletCrypt(tail, userKey, urlKey, 100);
        head.insert(head.end(), tail.begin(), tail.end());
        EXPECT_EQ(head, whole);
        cb::PangoletCrypt(whole, userKey, urlKey, 0);
        EXPECT_EQ(whole, Content(1000, 5));
    }
}

// Gives each test an empty folder under the system's temporary directory. The process id keeps
// parallel runs apart; tests within one process share the name, so the folder is removed before
// and after each of them.
class ContentBuild : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("content_builder_test." + std::to_string(getpid()));
        fs::remove_all(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    // Writes the files below folder_/name, creating parent folders as needed, and returns the path
    // that the builder takes as its source.
    std::string Source(const std::string& name, const std::map<std::string, cb::Bytes>& files) const {
        const fs::path source = folder_ / name;
        for (const auto& [file, bytes] : files) {
            fs::create_directories((source / file).parent_path());
            std::ofstream(source / file, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        return source.string();
    }
    // A file that cannot be opened reads as empty bytes, not as an error, so a wrong path shows up
    // as a size or content mismatch.
    static cb::Bytes Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return cb::Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // The decoded bytes of a framed object stored loose.
    static cb::Bytes Loose(const cb::BuildResult& build, const cb::Digest& ekey) {
        const cb::Bytes bytes = Read(fs::path(build.cdnFolder) / "data" / cb::KeyPath(ekey));
        const uint32_t header = static_cast<uint32_t>(BigEndian(bytes.data() + 4, 4));
        cb::Bytes out;
        size_t at = header;
        // The block count is taken from the header size: (84 - 12) / 24 = 3. An unframed object
        // has a header size of zero and must not be passed here.
        for (uint32_t i = 0; i < (header - 12) / 24; ++i) {
            const uint8_t* entry = bytes.data() + 12 + 24 * i;
            const cb::Bytes part = DecodeBlock(bytes.data() + at, BigEndian(entry, 4), BigEndian(entry + 4, 4));
            out.insert(out.end(), part.begin(), part.end());
            at += BigEndian(entry, 4);
        }
        return out;
    }
    std::map<std::string, cb::Bytes> Files() const {
        // The sizes cover the edges: an empty file, one of exactly 16384 bytes and one a single
        // byte longer. The names cover subfolders, a space, a plus sign and non-ASCII letters. The
        // contents all differ, which the tests that look files up by key rely on.
        return {{"Data/a.bin", Content(5000, 3)}, {"Data/b.bin", Content(70000, 11)}, {"readme.txt", Content(10, 1)},
                {"Locale/deDE.txt", Content(900, 2)}, {"empty", {}}, {"Data/one block.bin", Content(16384, 4)},
                {"Data/Ünïcødé block+1.bin", Content(16385, 5)}};
    }

    fs::path folder_;
};

TEST_F(ContentBuild, SameInputGivesTheSameTree) {
    const std::string source = Source("source", Files());
    cb::BuildOptions options;
    // Encryption is switched on so that the comparison also covers the ciphered blocks; a random
    // key or IV for each build would make the trees differ.
    options.encryptEvery = 2;
    const cb::BuildResult first = cb::BuildContent(source, (folder_ / "one").string(), options);
    const cb::BuildResult second = cb::BuildContent(source, (folder_ / "two").string(), options);
    EXPECT_EQ(first.buildConfigKey, second.buildConfigKey);
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder_ / "one")) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), folder_ / "one");
        names.push_back(relative.generic_string());
        // Paths are compared relative to their own root, since the two trees lie in different
        // folders.
        EXPECT_EQ(Read(entry.path()), Read(folder_ / "two" / relative)) << relative;
    }
    EXPECT_GE(names.size(), 10u);
    EXPECT_EQ(cb::VerifyTree(first.cdnFolder), std::vector<std::string>{});
    EXPECT_EQ(first.keyRingText, cb::KeyRingLine(options.blockKey));
}

// The patch service's versions row names the build's number and version text; a
// language-neutral build tags every file and the installation with the platform only.
TEST_F(ContentBuild, VersionsRowAndLanguageNeutralTags) {
    const std::string source = Source("source", Files());
    cb::BuildOptions options;
    options.product = "agent";
    options.region = "us";
    options.buildId = 7402;
    options.versionsName = "7.4.0.7402";
    options.LanguageNeutral();
    const cb::BuildResult build = cb::BuildContent(source, (folder_ / "tree").string(), options);
    const cb::Bytes versions = Read(folder_ / "tree" / "agent" / "versions");
    const std::string text(versions.begin(), versions.end());
    // The search text starts with a line break, so the row must begin a line and cannot be the
    // first one.
    EXPECT_NE(text.find("\nus|" + cb::Hex(build.buildConfigKey) + "|" + cb::Hex(build.cdnConfigKey) + "|7402|7.4.0.7402|"),
              std::string::npos)
        << text;
    // The separators on both sides make sure that Windows is the only tag in its field.
    EXPECT_NE(build.installationTable.find("|Windows|"), std::string::npos) << build.installationTable;
    EXPECT_EQ(build.installationTable.find("enUS"), std::string::npos) << build.installationTable;
    EXPECT_EQ(cb::VerifyTree(build.cdnFolder), std::vector<std::string>{});
}

// The encoding table: header, E-spec strings, page digests in the indexes, every file mapped,
// E pages padded so the entry after the last reads an E-spec number of all ones.
TEST_F(ContentBuild, EncodingTableMapsEveryFile) {
    const cb::BuildResult build = cb::BuildContent(Source("source", Files()), (folder_ / "out").string(), {});
    const cb::Bytes table = Loose(build, build.encodingEKey);
    EXPECT_EQ(cb::Md5(table), build.encodingCKey);
    ASSERT_GT(table.size(), 22u);
    EXPECT_EQ(std::string(table.begin(), table.begin() + 2), "EN");
    EXPECT_EQ(table[2], 1);
    // The header stores page sizes in units of 1024 bytes, so a stored 4 means pages of 4096
    // bytes.
    const size_t cePage = BigEndian(&table[5], 2) * 1024, ePage = BigEndian(&table[7], 2) * 1024;
    const size_t ceCount = BigEndian(&table[9], 4), eCount = BigEndian(&table[13], 4);
    const size_t especSize = BigEndian(&table[18], 4);
    EXPECT_EQ(table[17], 0);
    EXPECT_EQ(table[22 + especSize - 1], 0);
    size_t at = 22 + especSize;
    // After the 22-byte header and the E-spec strings come the C/E index, the C/E pages, the E
    // index and the E pages. An index entry has 32 bytes, with the page's MD5 in the second half.
    // Each offset builds on the one before, so a wrong count moves everything behind it.
    const size_t ceIndex = at, cePages = ceIndex + ceCount * 32, eIndex = cePages + ceCount * cePage,
                 ePages = eIndex + eCount * 32;
    ASSERT_LE(ePages + eCount * ePage, table.size());
    for (size_t p = 0; p < ceCount; ++p)
        EXPECT_EQ(cb::Md5(&table[cePages + p * cePage], cePage), *reinterpret_cast<const cb::Digest*>(&table[ceIndex + p * 32 + 16]));
    for (size_t p = 0; p < eCount; ++p)
        EXPECT_EQ(cb::Md5(&table[ePages + p * ePage], ePage), *reinterpret_cast<const cb::Digest*>(&table[eIndex + p * 32 + 16]));
    // What remains after the last E page is the E-spec text of the table itself, without a
    // terminating zero.
    EXPECT_EQ(std::string(table.begin() + static_cast<std::ptrdiff_t>(ePages + eCount * ePage), table.end()), "b:{65536*=z}");
    // C/E entries: count 1, size, CKey, EKey.
    std::map<cb::Digest, std::pair<uint64_t, cb::Digest>> mapped;
    // An entry takes 1 + 5 + 16 + 16 = 38 bytes. Only the first page is walked, which is enough
    // for these 8 entries of 304 bytes together; the walk stops at the first count byte that is
    // not 1.
    for (size_t e = cePages; e + 38 <= cePages + cePage && table[e] == 1; e += 38)
        mapped[*reinterpret_cast<const cb::Digest*>(&table[e + 6])] = {BigEndian(&table[e + 1], 5), *reinterpret_cast<const cb::Digest*>(&table[e + 22])};
    ASSERT_EQ(mapped.size(), build.files.size() + 1) << "every file and the install manifest";
    for (const cb::BuiltFile& file : build.files) {
        EXPECT_EQ(mapped[file.ckey].first, file.contentSize);
        EXPECT_EQ(mapped[file.ckey].second, file.ekey);
    }
    const size_t eEntries = build.files.size() + 1;
    // E entries have 25 bytes with the E-spec number at byte 16. After 8 entries the number is
    // read at 8 * 25 + 16 = 216, inside the padding.
    EXPECT_EQ(BigEndian(&table[ePages + eEntries * 25 + 16], 4), 0xFFFFFFFFu);
}

TEST_F(ContentBuild, InstallManifestTagsEveryEntry) {
    cb::BuildOptions options;
    // Replaces the default tags for this one file; the loop at the end checks that the other files
    // keep enUS.
    options.fileTags["Locale/deDE.txt"] = {"Windows", "deDE"};
    const cb::BuildResult build = cb::BuildContent(Source("source", Files()), (folder_ / "out").string(), options);
    const cb::Bytes manifest = Loose(build, build.installEKey);
    EXPECT_EQ(cb::Md5(manifest), build.installCKey);
    EXPECT_EQ(std::string(manifest.begin(), manifest.begin() + 2), "IN");
    ASSERT_EQ(BigEndian(&manifest[4], 2), options.tags.size());
    const size_t entries = BigEndian(&manifest[6], 4);
    ASSERT_EQ(entries, build.files.size());
    size_t at = 10;
    std::map<std::string, cb::Bytes> bitmaps;
    for (size_t t = 0; t < options.tags.size(); ++t) {
        const std::string name(reinterpret_cast<const char*>(&manifest[at]));
        at += name.size() + 1;
        EXPECT_EQ(BigEndian(&manifest[at], 2), options.tags[t].groupId);
        at += 2;
        // Each tag record is a zero-terminated name, a 2-byte group id and a bitmap with one bit
        // per file, rounded up to whole bytes: 7 files need (7 + 7) / 8 = 1 byte.
        bitmaps[name] = cb::Bytes(manifest.begin() + static_cast<std::ptrdiff_t>(at), manifest.begin() + static_cast<std::ptrdiff_t>(at + (entries + 7) / 8));
        at += (entries + 7) / 8;
    }
    for (size_t i = 0; i < entries; ++i) {
        const std::string name(reinterpret_cast<const char*>(&manifest[at]));
        // The manifest keeps the order of build.files, and the bit positions in the bitmaps depend
        // on that order.
        EXPECT_EQ(name, build.files[i].name);
        at += name.size() + 1;
        EXPECT_EQ(*reinterpret_cast<const cb::Digest*>(&manifest[at]), build.files[i].ckey);
        EXPECT_EQ(BigEndian(&manifest[at + 16], 4), build.files[i].contentSize);
        at += 20;
        // Bits count from the top of each byte: file 0 is 0x80 of byte 0, file 10 would be 0x20 of
        // byte 1.
        auto has = [&](const std::string& tag) { return (bitmaps[tag][i / 8] & (0x80 >> (i % 8))) != 0; };
        const bool german = name == "Locale/deDE.txt";
        EXPECT_TRUE(has("Windows"));
        EXPECT_FALSE(has("OSX"));
        EXPECT_EQ(has("deDE"), german) << name;
        EXPECT_EQ(has("enUS"), !german) << name;
    }
    EXPECT_EQ(at, manifest.size());
}

// The second build names its patch manifest by the header digest; each record's patch, applied
// the ZBSDIFF1 way to the old file, gives the new file.
TEST_F(ContentBuild, PatchesTurnOldFilesIntoNewOnes) {
    std::map<std::string, cb::Bytes> newer = Files();
    // One file grows, one shrinks from 10 to 4 bytes, and one has no old version. Only the first
    // two can have a patch, hence the two names expected below.
    newer["Data/b.bin"] = Content(80000, 13);
    newer["readme.txt"] = Content(4, 9);
    newer["new.txt"] = Content(50, 1);
    const cb::PatchedBuild both = cb::BuildContentWithPatches(Source("old", Files()), Source("new", newer),
                                                              (folder_ / "out").string(), {});
    EXPECT_EQ(both.patchedFiles, (std::vector<std::string>{"Data/b.bin", "readme.txt"}));
    EXPECT_EQ(cb::VerifyTree(both.newBuild.cdnFolder), std::vector<std::string>{});
    const cb::Bytes config = Read(fs::path(both.newBuild.cdnFolder) / "config" / cb::KeyPath(both.newBuild.buildConfigKey));
    const std::string key = cb::Hex(both.patchManifestKey);
    EXPECT_NE(std::string(config.begin(), config.end()).find("patch = " + key + " " + key + "\n"), std::string::npos);
    const cb::Bytes manifest = Read(fs::path(both.newBuild.cdnFolder) / "patch" / cb::KeyPath(both.patchManifestKey));
    ASSERT_EQ(manifest.size(), both.patchManifestSize);
    ASSERT_EQ(std::string(manifest.begin(), manifest.begin() + 2), "PA");
    const size_t blocks = BigEndian(&manifest[7], 2);
    ASSERT_EQ(blocks, 1u);
    // The digest covers the 10-byte header and the block table with 36 bytes per block, here 46
    // bytes. The records are covered through the block digest in that table.
    EXPECT_EQ(cb::Md5(manifest.data(), 10 + 36 * blocks), both.patchManifestKey);
    const size_t blockOffset = BigEndian(&manifest[10 + 32], 4);
    std::map<std::string, cb::Digest> oldEkeys;
    for (const cb::BuiltFile& file : both.oldBuild.files) oldEkeys[file.name] = file.ekey;
    size_t at = blockOffset;
    size_t records = 0;
    // Records follow one another until a zero byte. Each starts with a 1, then the new file's
    // CKey; the old file's EKey begins at byte 22.
    while (manifest[at] != 0) {
        ASSERT_EQ(manifest[at], 1);
        const cb::Digest target = *reinterpret_cast<const cb::Digest*>(&manifest[at + 1]);
        const uint8_t* entry = &manifest[at + 22];
        const cb::Digest oldKey = *reinterpret_cast<const cb::Digest*>(entry);
        const cb::Digest patchKey = *reinterpret_cast<const cb::Digest*>(entry + 21);
        const cb::Bytes patch = Read(fs::path(both.newBuild.cdnFolder) / "patch" / cb::KeyPath(patchKey));
        EXPECT_EQ(patch.size(), BigEndian(entry + 37, 4));
        std::string name;
        for (const auto& [file, ekey] : oldEkeys)
            if (ekey == oldKey) name = file;
        ASSERT_FALSE(name.empty()) << "the old key is an old file's EKey";
        // ZBSDIFF1: one triplet here; diff added to the old bytes, then the extra bytes.
        ASSERT_EQ(std::string(patch.begin(), patch.begin() + 8), "ZBSDIFF1");
        auto field = [&](size_t offset) {
            uint64_t v = 0;
            // ZBSDIFF1 numbers are little-endian, unlike the manifest's, so the loop starts at the
            // highest byte.
            for (int i = 7; i >= 0; --i) v = v << 8 | patch[offset + i];
            return v;
        };
        const size_t controlLength = field(8), diffLength = field(16), newSize = field(24);
        // The header is 32 bytes: the magic and three lengths. Expecting 24 control bytes also
        // proves that there is just one triplet; x is the length of the diff part, y that of the
        // extra part.
        const cb::Bytes control = Inflate(&patch[32], controlLength, 24);
        uint64_t x = 0, y = 0;
        for (int i = 7; i >= 0; --i) x = x << 8 | control[i], y = y << 8 | control[8 + i];
        const cb::Bytes diff = Inflate(&patch[32 + controlLength], diffLength, x);
        // The header gives no length for the extra stream; it takes what is left of the patch.
        const cb::Bytes extra = Inflate(&patch[32 + controlLength + diffLength], patch.size() - 32 - controlLength - diffLength, y);
        const cb::Bytes oldFile = Files().at(name);
        cb::Bytes result;
        // The sum wraps at 256: an old byte of 250 and a diff of 10 give 4.
        for (size_t i = 0; i < x; ++i) result.push_back(static_cast<uint8_t>(oldFile[i] + diff[i]));
        result.insert(result.end(), extra.begin(), extra.end());
        EXPECT_EQ(result.size(), newSize);
        EXPECT_EQ(result, newer.at(name));
        EXPECT_EQ(target, cb::Md5(newer.at(name)));
        // The fields add up to 64 bytes per record, counting those not read here.
        at += 1 + 16 + 5 + 16 + 5 + 16 + 4 + 1;
        ++records;
    }
    EXPECT_EQ(records, 2u);
    // The block digest includes the closing zero byte, hence at + 1: two records give 2 * 64 + 1 =
    // 129 bytes.
    EXPECT_EQ(cb::Md5(manifest.data() + blockOffset, at + 1 - blockOffset), *reinterpret_cast<const cb::Digest*>(&manifest[10 + 16]));
}

}  // namespace
