// The content builder's output read by the library's own readers, as the update reads it: every
// stored object through the decoder (with the build's key ring), the encoding table and the
// install manifest from their decoded bytes, the patch manifest walked and each patch applied.
// The builder writes with its own code, so a disagreement here is a fault on one side, never
// one shared by both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "qdl_vesp/include/game/vesp/bs_patch.h"
#include "qdl_vesp/include/game/vesp/decoder.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/include/game/vesp/key_ring.h"
#include "qdl_vesp/include/game/vesp/pangolet.h"
#include "qdl_vesp/include/game/vesp/patch_manifest.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"
#include "qdl_vesp/source/game/static_archive/archive_index_test_support.h"
#include "testing/world.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace fs = std::filesystem;
using vesp::Key;
using vesp::test_support::ToKey;

cb::Bytes ReadNative(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return cb::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stored bytes decoded, checked against their EKey and sizes; the decoder's last result.
vesp::ResultCode Decode(const cb::Bytes& stored, const cb::Digest& ekey, uint64_t decodedSize, vesp::IKeyService* keys,
                        cb::Bytes* out) {
    vesp::Decoder decoder(keys, 0);
    const Key key = ToKey(ekey);
    if (decoder.SetEKey(key.Ref(), stored.size(), decodedSize) != vesp::E_SUCCESS) return vesp::E_INVALID_ARGUMENT;
    // One byte more than expected, so the output is never null (a null output discards) and a
    // longer result shows.
    out->assign(decodedSize + 1, 0);
    size_t in = 0, produced = 0;
    vesp::ResultCode result = vesp::E_SUCCESS;
    // Each call consumes or produces something; the bound only stops a decoder that would not.
    for (int calls = 0; calls < 1000 && (in < stored.size() || produced < decodedSize); ++calls) {
        uint32_t inputSize = static_cast<uint32_t>(stored.size() - in);
        uint32_t outputSize = static_cast<uint32_t>(decodedSize - produced);
        result = decoder.Process(stored.data() + in, &inputSize, out->data() + produced, &outputSize,
                                 vesp::DECODE_FINAL | vesp::DECODE_VERIFY);
        in += inputSize;
        produced += outputSize;
        if (vesp::IsFatalResult(result) || (inputSize == 0 && outputSize == 0)) break;
    }
    out->resize(produced);
    if (result == vesp::E_SUCCESS && (in != stored.size() || produced != decodedSize)) return vesp::E_DATA_ERROR;
    return result;
}

vmr::intrusive_ptr<vesp::MemoryBufferHandler> Handler(const cb::Bytes& bytes) {
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return new vesp::MemoryBufferHandler(buffer, bytes.size());
}

class BuiltContent : public ::testing::Test {
protected:
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }
    std::map<std::string, cb::Bytes> MakeSource(const std::string& folder, size_t files, unsigned seed) const {
        std::map<std::string, cb::Bytes> out;
        for (size_t i = 0; i < files; ++i) {
            const std::string name = "Data/" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".dat";
            cb::Bytes bytes(i == 3 ? 0 : 30 + 4099 * (i % 37));
            for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<uint8_t>((j * (i + seed)) % 253 ^ (j >> 9));
            fs::create_directories(fs::path(Native(folder + "/" + name)).parent_path());
            std::ofstream(Native(folder + "/" + name), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            out[name] = bytes;
        }
        return out;
    }
    // A stored object's bytes: its slice of its archive, or its loose file.
    static cb::Bytes Stored(const cb::BuildResult& build, const cb::BuiltFile& file) {
        const fs::path data = fs::path(build.cdnFolder) / "data";
        if (file.archive < 0) return ReadNative(data / cb::KeyPath(file.ekey));
        const cb::Bytes archive = ReadNative(data / cb::KeyPath(build.archiveKeys[file.archive]));
        return cb::Bytes(archive.begin() + static_cast<std::ptrdiff_t>(file.offset),
                         archive.begin() + static_cast<std::ptrdiff_t>(file.offset + file.encodedSize));
    }

    thalgrim::testing::ScopedWorld world_;
};

// Every mode the builder writes, framed and unsized, plain and encrypted under the build's key
// ring (Salsa20 and ARC4), decodes to the file it came from.
TEST_F(BuiltContent, EveryObjectDecodesToItsFile) {
    const auto files = MakeSource("source", 40, 3);
    for (char cipher : {'S', 'A'}) {
        cb::BuildOptions options;
        options.encryptEvery = 3;
        options.looseEvery = 5;
        options.blockKey.cipher = cipher;
        const cb::BuildResult build = cb::BuildContent(Native("source"), Native(std::string("cdn") + cipher), options);
        vesp::KeyRing ring;
        ASSERT_EQ(ring.Load(build.keyRingText.data(), static_cast<uint32_t>(build.keyRingText.size())), vesp::E_SUCCESS);
        for (const cb::BuiltFile& file : build.files) {
            cb::Bytes decoded;
            ASSERT_EQ(Decode(Stored(build, file), file.ekey, file.contentSize, &ring, &decoded), vesp::E_SUCCESS)
                << file.name << " " << cipher;
            EXPECT_EQ(decoded, files.at(file.name)) << file.name << " " << cipher;
        }
        // Without the key ring the encrypted objects are missing their key, the others decode.
        size_t missing = 0;
        for (const cb::BuiltFile& file : build.files) {
            cb::Bytes decoded;
            missing += Decode(Stored(build, file), file.ekey, file.contentSize, nullptr, &decoded) == vesp::E_MISSING_CRYPTKEY;
        }
        EXPECT_EQ(missing, build.files.size() / 3);
    }
}

// The encoding table maps every file's CKey to its EKey and that to its encoded size; the
// install manifest lists every file with its tags, and the installation's query selects them.
TEST_F(BuiltContent, EncodingTableAndInstallManifestDescribeTheBuild) {
    MakeSource("source", 300, 5);
    cb::BuildOptions options;
    options.fileTags["Data/1/file1.dat"] = {"OSX", "deDE"};
    const cb::BuildResult build = cb::BuildContent(Native("source"), Native("cdn"), options);
    const fs::path data = fs::path(build.cdnFolder) / "data";
    cb::Bytes table;
    ASSERT_EQ(Decode(ReadNative(data / cb::KeyPath(build.encodingEKey)), build.encodingEKey, build.encodingSize, nullptr,
                     &table),
              vesp::E_SUCCESS);
    auto handler = Handler(table);
    std::unique_ptr<vesp::EncodingTable> encoding;
    ASSERT_EQ(vesp::EncodingTable::Create(&encoding, handler.Get(), ToKey(build.encodingCKey), ToKey(build.encodingEKey)),
              vesp::E_SUCCESS);
    for (const cb::BuiltFile& file : build.files) {
        Key ekey;
        ASSERT_EQ(encoding->GetEKey(ToKey(file.ckey), &ekey), vesp::E_SUCCESS) << file.name;
        EXPECT_EQ(ekey, ToKey(file.ekey));
        uint64_t size = 0;
        ASSERT_EQ(encoding->GetESize(ekey, &size), vesp::E_SUCCESS);
        EXPECT_EQ(size, file.encodedSize);
    }
    Key installEKey;
    ASSERT_EQ(encoding->GetEKey(ToKey(build.installCKey), &installEKey), vesp::E_SUCCESS);
    EXPECT_EQ(installEKey, ToKey(build.installEKey));

    cb::Bytes manifestBytes;
    ASSERT_EQ(Decode(ReadNative(data / cb::KeyPath(build.installEKey)), build.installEKey, build.installSize, nullptr,
                     &manifestBytes),
              vesp::E_SUCCESS);
    vesp::InstallManifest manifest;
    ASSERT_EQ(manifest.LoadBinary(manifestBytes.data(), manifestBytes.size()), manifestBytes.size());
    ASSERT_EQ(manifest.m_numEntries, build.files.size());
    for (uint32_t i = 0; i < manifest.m_numEntries; ++i) {
        EXPECT_EQ(manifest.m_entries[i].name, build.files[i].name);
        EXPECT_EQ(manifest.m_entries[i].CKey, ToKey(build.files[i].ckey));
        EXPECT_EQ(manifest.m_entries[i].CSize, build.files[i].contentSize);
    }
    std::vector<uint8_t> mask((manifest.m_numEntries + 7) / 8);
    ASSERT_TRUE(manifest.SelectEntries(mask.data(), options.installTags.c_str()));
    size_t selected = 0;
    for (uint32_t i = 0; i < manifest.m_numEntries; ++i) {
        const bool bit = (mask[i / 8] & (0x80 >> (i % 8))) != 0;
        selected += bit;
        EXPECT_EQ(bit, manifest.m_entries[i].name != "Data/1/file1.dat") << manifest.m_entries[i].name;
    }
    EXPECT_EQ(selected, build.files.size() - 1);
}

// The second build's patch manifest loads under the build configuration's key; each record names
// the new file's CKey and the old file's EKey, and its patch, applied by the library, gives the
// new file.
TEST_F(BuiltContent, PatchManifestLeadsFromOldFilesToNewOnes) {
    const auto older = MakeSource("old", 12, 7);
    const auto newer = MakeSource("new", 12, 8);
    const cb::PatchedBuild both = cb::BuildContentWithPatches(Native("old"), Native("new"), Native("cdn"), {});
    const fs::path patchFolder = fs::path(both.newBuild.cdnFolder) / "patch";
    auto manifestHandler = Handler(ReadNative(patchFolder / cb::KeyPath(both.patchManifestKey)));
    const auto manifest = vesp::ClientPatchManifest::Load(manifestHandler.Get(), ToKey(both.patchManifestKey));
    ASSERT_TRUE(manifest);
    std::map<Key, std::string> oldByEKey;
    for (const cb::BuiltFile& file : both.oldBuild.files) oldByEKey[ToKey(file.ekey)] = file.name;
    size_t records = 0;
    for (vesp::ClientPatchManifest::RecordIterator it(*manifest, 0); !it.IsEnd(); it.Advance()) {
        ++records;
        ASSERT_EQ(it.PatchCount(), 1u);
        const vesp::PatchEntry entry = manifest->ReadPatchEntry(it.PatchesBegin());
        ASSERT_EQ(oldByEKey.count(entry.oldKey), 1u) << "the old key is an old file's EKey";
        const std::string& name = oldByEKey[entry.oldKey];
        EXPECT_EQ(it.FileKey(), ToKey(cb::Md5(newer.at(name))));
        EXPECT_EQ(it.FileSize(), newer.at(name).size());
        EXPECT_EQ(entry.oldSize, older.at(name).size());
        char path[64];
        ASSERT_LT(entry.patchKey.ToCdnPath(path, sizeof path), sizeof path);
        const cb::Bytes patchBytes = ReadNative(patchFolder / path);
        ASSERT_EQ(patchBytes.size(), entry.patchSize);
        EXPECT_EQ(ToKey(cb::Md5(patchBytes)), entry.patchKey);
        auto oldHandler = Handler(older.at(name));
        auto patchHandler = Handler(patchBytes);
        auto outHandler = Handler(cb::Bytes(newer.at(name).size(), 0xCC));
        vesp::BsPatchInputFile oldInput(oldHandler.Get(), Key());
        vesp::BsPatchInputFile patchInput(patchHandler.Get(), Key());
        vesp::BsPatchOutputFile output(outHandler.Get(), Key());
        ASSERT_EQ(vesp::BsPatch(oldInput, patchInput, output, 16384, 16384, newer.at(name).size()).status, vesp::E_SUCCESS)
            << name;
        EXPECT_EQ(cb::Bytes(outHandler->Buffer(), outHandler->Buffer() + outHandler->Size()), newer.at(name)) << name;
    }
    EXPECT_EQ(records, both.patchedFiles.size());
    EXPECT_GE(records, 10u) << "every file changed but the empty one";
}

// A tree wrapped for Pangolet under the builder's key file: the library loads the key file and
// its coder, applied over any split of an object at its offset, gives the stored bytes back.
TEST_F(BuiltContent, PangoletWrappedTreeUnwrapsWithTheKeyFile) {
    MakeSource("source", 6, 9);
    const cb::BuildResult build = cb::BuildContent(Native("source"), Native("cdn"), {});
    for (size_t keySize : {size_t{16}, size_t{32}}) {
        cb::Bytes userKey(keySize);
        for (size_t i = 0; i < keySize; ++i) userKey[i] = static_cast<uint8_t>(i * 29 + 1);
        const std::string wrapped = Native("wrapped" + std::to_string(keySize));
        cb::PangoletWrapTree(build.cdnFolder, wrapped, userKey);
        const cb::Bytes keyFile = cb::PangoletKeyFile(userKey);
        fs::create_directories(Native("keys"));
        std::ofstream(Native("keys/user.pk"), std::ios::binary)
            .write(reinterpret_cast<const char*>(keyFile.data()), static_cast<std::streamsize>(keyFile.size()));
        vesp::PangoletKey key;
        ASSERT_EQ(vesp::PangoletKey::Load(&key, "user", "C:/keys"), vesp::E_SUCCESS);
        ASSERT_EQ(key.m_size, keySize);
        const vesp::PangoletCoder coder(key);
        for (const cb::Digest& object : {build.archiveKeys[0], build.encodingEKey, build.installEKey}) {
            const cb::Bytes plain = ReadNative(fs::path(build.cdnFolder) / "data" / cb::KeyPath(object));
            cb::Bytes bytes = ReadNative(fs::path(wrapped) / "data" / cb::KeyPath(object));
            ASSERT_EQ(bytes.size(), plain.size());
            EXPECT_NE(bytes, plain);
            const size_t split = std::min<size_t>(bytes.size(), 77);
            coder.Crypt(bytes.data() + split, ToKey(object), split, static_cast<uint32_t>(bytes.size() - split));
            coder.Crypt(bytes.data(), ToKey(object), 0, static_cast<uint32_t>(split));
            EXPECT_EQ(bytes, plain) << keySize;
        }
        // An index is wrapped under its archive's key.
        const std::string index = "data/" + cb::KeyPath(build.archiveKeys[0]) + ".index";
        cb::Bytes bytes = ReadNative(fs::path(wrapped) / index);
        coder.Crypt(bytes.data(), ToKey(build.archiveKeys[0]), 0, static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(bytes, ReadNative(fs::path(build.cdnFolder) / index));
    }
}

}  // namespace
