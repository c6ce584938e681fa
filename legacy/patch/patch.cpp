/*
 * Opens a patch held in memory and applies it to a source. Patch::Create looks for the chunked
 * form first, then for the legacy header, and returns an object whose Apply picks the transform by
 * its tag. The factories check the headers before they construct anything, and the classes rely on
 * that. Bsdiff data goes on to ApplyBsdiff40, unpacked first when the tag is kTagBsd0. ApplyPatch
 * runs the whole sequence in one call.
 */
#include "legacy/patch/patch.h"

#include <cstring>

#include "foundation/crc32.h"
#include "foundation/format.h"
#include "foundation/md5.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/md5_digest.h"

namespace Velmora::Patch {

namespace {

using System_ZFile::LittleEndian::Get32;

// The first text set is kept, so the earliest cause of a failure is the one reported; a null
// errorText is accepted.
void SetText(std::string* errorText, const char* text) {
    if (errorText && errorText->empty()) *errorText = text;
}

// The transform of a legacy header's flag; 0 for a flag outside the table.
uint32_t LegacyTransformTag(uint8_t flag) {
    switch (flag) {
        case 1: return kTagCopy;
        case 2: return kTagBsdp;
        case 4: return kTagBsd0;
        case 16: return kTagCpog;
        case 32: return kTagCoup;
        default: return 0;
    }
}

// A fixed header followed directly by the transform data. CreateLegacy has read the whole header
// before constructing one, so the subtraction in GetTransformData can't wrap.
class LegacyPatch : public Patch {
public:
    LegacyPatch(const PatchBuffer& buffer, uint32_t transform, uint32_t crc, uint32_t sourceSize, uint32_t targetSize)
        : Patch(buffer), transform_(transform), crc_(crc), sourceSize_(sourceSize), targetSize_(targetSize) {}

    uint32_t GetSourceSize() const override { return sourceSize_; }
    uint32_t GetTargetSize() const override { return targetSize_; }
    uint32_t GetTransformType() const override { return transform_; }
    const char* GetName() const override { return "legacy"; }
    uint32_t GetHeaderSize() const override { return kLegacyHeaderSize; }
    const uint8_t* GetTransformData(uint32_t* size) const override {
        *size = buffer_.size - kLegacyHeaderSize;
        return buffer_.bytes + kLegacyHeaderSize;
    }

    bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* output, uint32_t outputSize) override {
        // The output may be larger than the target, but the source must have exactly the size in
        // the header.
        if (outputSize < targetSize_ || sourceSize != sourceSize_) return false;
        // The source is checked before anything is written, so a wrong source leaves the output
        // untouched.
        if (Velmora::Hash::Crc32(source, sourceSize, 0) != crc_) return false;
        uint32_t dataSize = 0;
        const uint8_t* data = GetTransformData(&dataSize);
        if (transform_ == kTagBsd0 || transform_ == kTagBsdp) {
            if (buffer_.size < 32) return false;
            if (transform_ == kTagBsdp) {
                return ApplyBsdiff40(data, dataSize, output, targetSize_, source, sourceSize);
            }
            std::vector<uint8_t> unpacked;
            // In this form the leading size word counts the legacy header too, so the header size
            // is passed as the allowance to be taken off; V2Patch passes 0.
            if (!UnpackZeroRuns(data, dataSize, kLegacyHeaderSize, &unpacked)) return false;
            return ApplyBsdiff40(unpacked.data(), uint32_t(unpacked.size()), output, targetSize_, source, sourceSize);
        }
        // Both tags copy the patch's own data to the output; the source serves just for the checks
        // above. In V2Patch, kTagCopy copies the source instead.
        if (transform_ == kTagCopy || transform_ == kTagCpog) {
            if (dataSize > outputSize) return false;
            if (dataSize) std::memcpy(output, data, dataSize);
            return true;
        }
        return false;  // "COUP"
    }

    bool VerifySource(const uint8_t* source, uint32_t sourceSize, std::string* errorText) const override {
        // A null source counts as CRC 0. On a mismatch the text is appended to what errorText
        // already holds.
        const uint32_t actual = source ? Velmora::Hash::Crc32(source, sourceSize, 0) : 0;
        if (actual == crc_) return true;
        char text[128];
        Velmora::String::Format(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc_, actual);
        if (errorText) *errorText += text;
        return false;
    }

private:
    uint32_t transform_;
    uint32_t crc_;
    uint32_t sourceSize_;
    uint32_t targetSize_;
};

// A patch made of chunks, addressed by the offsets CreateV2 found. The constructor ignores the
// results of its reads because CreateV2 has already read to the end of these chunks, and a
// transform chunk smaller than its header was refused there, so dataSize_ can't wrap.
class V2Patch : public Patch {
public:
    V2Patch(const PatchBuffer& buffer, uint64_t patchAt, uint64_t md5At, uint64_t transformAt)
        : Patch(buffer) {
        buffer_.Read(patchAt + 8, &sourceSize_, 4);
        buffer_.Read(patchAt + 12, &targetSize_, 4);
        buffer_.Read(md5At + 8, sourceMd5_, 16);
        buffer_.Read(md5At + 24, targetMd5_, 16);
        uint32_t chunkSize = 0;
        buffer_.Read(transformAt + 4, &chunkSize, 4);
        buffer_.Read(transformAt + 8, &transform_, 4);
        dataAt_ = transformAt + kTransformHeaderSize;
        dataSize_ = chunkSize - kTransformHeaderSize;
    }

    uint32_t GetSourceSize() const override { return sourceSize_; }
    uint32_t GetTargetSize() const override { return targetSize_; }
    uint32_t GetTransformType() const override { return transform_; }
    const char* GetName() const override { return "v2patch"; }
    // Counts everything in front of the transform data, the earlier chunks included, not just the
    // transform chunk's header.
    uint32_t GetHeaderSize() const override { return uint32_t(dataAt_); }
    const uint8_t* GetTransformData(uint32_t* size) const override {
        *size = dataSize_;
        return buffer_.bytes + dataAt_;
    }
    const uint8_t* TargetMd5() const { return targetMd5_; }

    bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* output, uint32_t outputSize) override {
        uint32_t dataSize = 0;
        const uint8_t* data = GetTransformData(&dataSize);
        if (transform_ == kTagBsd0) {
            std::vector<uint8_t> unpacked;
            if (!UnpackZeroRuns(data, dataSize, 0, &unpacked)) return false;
            // ApplyBsdiff40 needs its size argument to equal the target size stored in the bsdiff
            // header, so the caller must pass the exact outputSize here, where LegacyPatch accepts
            // a larger one.
            return ApplyBsdiff40(unpacked.data(), uint32_t(unpacked.size()), output, outputSize, source, sourceSize);
        }
        if (transform_ == kTagBsdp) return ApplyBsdiff40(data, dataSize, output, outputSize, source, sourceSize);
        if (transform_ == kTagCopy && outputSize == sourceSize) {
            // The target is the source unchanged and the patch data goes unused. memmove lets
            // output and source overlap, or be the same buffer.
            if (sourceSize) std::memmove(output, source, sourceSize);
            return true;
        }
        // This tag fails without an archive error; an unknown tag, or a copy between different
        // sizes, goes on to record one.
        if (transform_ == kTagCoup) return false;
        char message[1024];
        Velmora::String::Format(message, sizeof message, "%s - apply patch error %u %u %u %u",
                                "Velmora::Patch::ApplyTransform", transform_, dataSize, outputSize, sourceSize);
        System_ZFile::SetArchiveError(kApplyPatchError, message);
        return false;
    }

    bool VerifySource(const uint8_t* source, uint32_t sourceSize, std::string* errorText) const override {
        uint8_t actual[16];
        // A null source is hashed as zero bytes, whatever sourceSize says.
        Velmora::Hash::MD5(actual, source, source ? sourceSize : 0);
        if (Velmora::MD5Digest::Equal(actual, sourceMd5_)) return true;
        char expectedHex[33], actualHex[33];
        Velmora::MD5Digest::ToHex(sourceMd5_, expectedHex);
        Velmora::MD5Digest::ToHex(actual, actualHex);
        char text[128];
        Velmora::String::Format(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedHex, actualHex);
        if (errorText) *errorText += text;
        return false;
    }

private:
    uint32_t sourceSize_ = 0;
    uint32_t targetSize_ = 0;
    uint8_t sourceMd5_[16] = {};
    uint8_t targetMd5_[16] = {};
    uint32_t transform_ = 0;
    uint64_t dataAt_ = 0;
    uint32_t dataSize_ = 0;
};

// "PTCH", then "MD5_" and "XFRM" from where the previous chunk was found. Null with no text when
// the bytes have no "PTCH" chunk.
Patch* CreateV2(const PatchBuffer& buffer, std::string* errorText, bool* recognised) {
    uint64_t patchAt = 0;
    *recognised = false;
    if (!FindChunk(buffer, &patchAt, kTagPatch)) return nullptr;
    *recognised = true;
    uint8_t probe[kPatchChunkSize];
    uint64_t md5At = patchAt;
    // The loaded bytes run without gaps from offset 0, so reading a chunk's last byte proves that
    // all of it is there. The probe's contents matter just for the size word.
    if (!buffer.Read(patchAt, probe, kPatchChunkSize) || !FindChunk(buffer, &md5At, kTagMd5) ||
        !buffer.Read(md5At, probe, 8) || Get32(probe + 4) < kMd5ChunkSize ||
        !buffer.Read(md5At + kMd5ChunkSize - 1, probe, 1)) {
        SetText(errorText, "New style patch - couldn't find MD5 chunk");
        return nullptr;
    }
    uint64_t transformAt = md5At;
    uint8_t head[kTransformHeaderSize];
    // The size word covers the chunk's header as well as its data: a chunk at 56 with size 100
    // needs byte 155 to be loaded. A size equal to the header means no data, and the head already
    // read is enough.
    if (!FindChunk(buffer, &transformAt, kTagTransform) || !buffer.Read(transformAt, head, kTransformHeaderSize) ||
        Get32(head + 4) < kTransformHeaderSize ||
        (Get32(head + 4) > kTransformHeaderSize && !buffer.Read(transformAt + Get32(head + 4) - 1, probe, 1))) {
        SetText(errorText, "New style patch - couldn't find transform chunk");
        return nullptr;
    }
    return new V2Patch(buffer, patchAt, md5At, transformAt);
}

Patch* CreateLegacy(const PatchBuffer& buffer, std::string* errorText) {
    uint8_t header[kLegacyHeaderSize];
    if (!buffer.Read(0, header, kLegacyHeaderSize)) {
        SetText(errorText, "Failed to read old-style header - too short?");
        return nullptr;
    }
    // The first two bytes hold the header's size, low byte first.
    if ((header[0] | header[1] << 8) != int(kLegacyHeaderSize)) {
        SetText(errorText, "Old style patch - header size mismatch");
        return nullptr;
    }
    if (header[2] != kLegacyVersion) {
        SetText(errorText, "Old style patch - version mismatch");
        return nullptr;
    }
    const uint32_t transform = LegacyTransformTag(header[3]);
    if (transform == 0) {
        SetText(errorText, "Old style patch - Invalid flag for transform type");
        return nullptr;
    }
    return new LegacyPatch(buffer, transform, Get32(header + 4), Get32(header + 8), Get32(header + 12));
}

}  // namespace

// One instance, made on first use and never deleted, so a patch can keep the pointer for as long
// as it lives.
NullStream* NullStream::Instance() {
    static NullStream* stream = new NullStream();
    return stream;
}

bool PatchBuffer::Read(uint64_t offset, void* out, uint32_t count) const {
    // Subtracting after the first test avoids an overflow in offset + count. With 100 bytes
    // loaded, 8 bytes at offset 96 fail because 4 are left.
    if (offset > loaded || count > loaded - offset) return false;
    if (count) std::memcpy(out, bytes + offset, count);
    return true;
}

// Searches from *position and moves it to the chunk found; on failure it stays as it was. The
// steps follow the size words, which count from the chunk's tag: a chunk of size 40 at 16 leads to
// 56.
bool FindChunk(const PatchBuffer& buffer, uint64_t* position, uint32_t tag) {
    uint64_t at = *position;
    uint8_t head[8];
    while (buffer.Read(at, head, 8)) {
        const uint32_t found = Get32(head);
        if (found == tag) {
            *position = at;
            return true;
        }
        // This chunk is stepped over by its fixed size, as its second word isn't read as a length.
        if (found == kTagPatch) {
            at += kPatchChunkSize;
            continue;
        }
        const uint32_t size = Get32(head + 4);
        // A size of 0 would keep the walk at the same place forever.
        if (size == 0) return false;
        at += size;
    }
    return false;
}

Patch::~Patch() {
    if (buffer_.ownsBytes) delete[] buffer_.bytes;
}

// The patch borrows the bytes, so they must outlive it, and the caller deletes the patch. Null
// bytes count as an empty patch. errorText is replaced on failure and left alone on success.
Patch* Patch::Create(const uint8_t* bytes, uint32_t size, std::string* errorText) {
    PatchBuffer buffer;
    buffer.loaded = bytes ? size : 0;
    buffer.bytes = bytes;
    buffer.size = buffer.loaded;
    buffer.ownsBytes = 0;
    buffer.stream = NullStream::Instance();
    std::string text;
    bool recognised = false;
    Patch* patch = CreateV2(buffer, &text, &recognised);
    // A "PTCH" patch that fails its checks is not tried as a legacy one.
    if (!patch && !recognised) patch = CreateLegacy(buffer, &text);
    if (!patch && text.empty()) text = "Unknown patch type!";
    if (!patch && errorText) *errorText = text;
    return patch;
}

// False covers both a patch that can't be opened and a transform that fails; in the second case
// part of the output may already be written.
bool ApplyPatch(const uint8_t* patchBytes, uint32_t patchSize, uint8_t* output, uint32_t outputSize,
                const uint8_t* source, uint32_t sourceSize) {
    Patch* patch = Patch::Create(patchBytes, patchSize);
    if (!patch) return false;
    const bool applied = patch->Apply(source, sourceSize, output, outputSize);
    delete patch;
    return applied;
}

}  // namespace Velmora::Patch
