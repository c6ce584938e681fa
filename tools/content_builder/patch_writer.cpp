/*
 * Turns the change between two builds into bytes: one function emits a patch from an old and a new
 * file, the other a manifest of patches per target file. The patch is gathered as three streams in
 * memory, deflated separately and joined behind a header holding their sizes. The manifest fills
 * its blocks first, because the header in front of them needs their count, first keys and digests.
 * The two functions share no state.
 */
#include "tools/content_builder/patch_writer.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace thalgrim::content_builder {

namespace {

constexpr uint32_t kBlockShift = 12;

// bsdiff's sign-magnitude form: little-endian magnitude, bit 63 the sign.
void AppendSigned(Bytes& out, int64_t value) {
    // Adding 1 before negating keeps the most negative int64_t from overflowing: for -5, -(-4) is
    // 4, plus 1 gives 5.
    uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
    if (value < 0) magnitude |= uint64_t{1} << 63;
    AppendLittleEndian(out, magnitude, 8);
}

Bytes Deflate(const Bytes& data) {
    uLongf capacity = compressBound(static_cast<uLong>(data.size()));
    Bytes out(capacity);
    // compress2 reads capacity as the room in out and overwrites it with the bytes written, which
    // the resize below relies on.
    if (compress2(out.data(), &capacity, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    out.resize(capacity);
    return out;
}

}  // namespace

Bytes WriteZbsdiff(const Bytes& oldFile, const Bytes& newFile) {
    const size_t common = std::min(oldFile.size(), newFile.size());
    Bytes control;
    // With 10 old and 14 new bytes the triplet is 10, 4, 0: add 10, copy 4, no seek in the old
    // file.
    AppendSigned(control, static_cast<int64_t>(common));
    AppendSigned(control, static_cast<int64_t>(newFile.size() - common));
    AppendSigned(control, 0);
    Bytes diff(common);
    // The difference wraps modulo 256: old 250 and new 4 store 10, and 250 + 10 wraps back to 4.
    for (size_t i = 0; i < common; ++i) diff[i] = static_cast<uint8_t>(newFile[i] - oldFile[i]);
    const Bytes extra(newFile.begin() + static_cast<std::ptrdiff_t>(common), newFile.end());
    const Bytes controlBlock = Deflate(control);
    const Bytes diffBlock = Deflate(diff);
    const Bytes extraBlock = Deflate(extra);
    Bytes out = {'Z', 'B', 'S', 'D', 'I', 'F', 'F', '1'};
    // The extra stream's compressed size is not stored; it runs from the end of the diff stream to
    // the end of the patch.
    AppendSigned(out, static_cast<int64_t>(controlBlock.size()));
    AppendSigned(out, static_cast<int64_t>(diffBlock.size()));
    AppendSigned(out, static_cast<int64_t>(newFile.size()));
    for (const Bytes* block : {&controlBlock, &diffBlock, &extraBlock}) out.insert(out.end(), block->begin(), block->end());
    return out;
}

PatchManifest WritePatchManifest(std::vector<PatchRecord> records) {
    if (records.empty()) throw std::invalid_argument("a patch manifest needs records");
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.fileKey < b.fileKey; });
    const size_t blockBytes = size_t{1} << kBlockShift;
    std::vector<Bytes> blocks;
    std::vector<Digest> firstKeys;
    for (const PatchRecord& record : records) {
        if (record.patches.empty() || record.patches.size() > 16) throw std::invalid_argument("1 to 16 patches per file");
        // A record takes 22 bytes plus 42 per patch, so the largest, with 16 patches, has 694 and
        // fits an empty block.
        Bytes bytes{static_cast<uint8_t>(record.patches.size())};
        bytes.insert(bytes.end(), record.fileKey.begin(), record.fileKey.end());
        AppendBigEndian(bytes, record.fileSize, 5);
        for (const PatchEntryRecord& patch : record.patches) {
            bytes.insert(bytes.end(), patch.oldKey.begin(), patch.oldKey.end());
            AppendBigEndian(bytes, patch.oldSize, 5);
            bytes.insert(bytes.end(), patch.patchKey.begin(), patch.patchKey.end());
            AppendBigEndian(bytes, patch.patchSize, 4);
            bytes.push_back(0);
        }
        if (blocks.empty() || blocks.back().size() + bytes.size() > blockBytes) {
            blocks.emplace_back();
            firstKeys.push_back(record.fileKey);
        }
        blocks.back().insert(blocks.back().end(), bytes.begin(), bytes.end());
    }
    // A block that its records do not fill ends with a zero count byte, inside the digest.
    for (Bytes& block : blocks)
        if (block.size() < blockBytes) block.push_back(0);
    // The table needs 36 bytes per block, so 1820 blocks (65530 bytes) still pass and 1821 do not.
    const size_t headerBytes = 10 + blocks.size() * (16 + 20);
    if (headerBytes > 65536 || blocks.size() > 0xFFFF) throw std::invalid_argument("patch manifest header too large");
    PatchManifest manifest;
    Bytes& out = manifest.bytes;
    out = {'P', 'A', 1, 16, 16, 16, kBlockShift};
    AppendBigEndian(out, blocks.size(), 2);
    out.push_back(0);
    uint64_t offset = headerBytes;
    for (size_t b = 0; b < blocks.size(); ++b) {
        out.insert(out.end(), firstKeys[b].begin(), firstKeys[b].end());
        // The digest covers the block before its padding to full size, unlike the bytes stored
        // below.
        const Digest digest = Md5(blocks[b]);
        out.insert(out.end(), digest.begin(), digest.end());
        AppendBigEndian(out, offset, 4);
        offset += blockBytes;
    }
    // Must be taken before the blocks are appended; their content enters the key through the
    // digests in the table.
    manifest.key = Md5(out);
    // Each block at its table offset, padded to the block size.
    for (Bytes block : blocks) {
        block.resize(blockBytes, 0);
        out.insert(out.end(), block.begin(), block.end());
    }
    return manifest;
}

}  // namespace thalgrim::content_builder
