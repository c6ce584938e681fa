// The patch library: turns a source file and a patch into the target. Two containers: the
// chunked "PTCH" format ("PTCH", "MD5_", "XFRM" chunks) and the older 24-byte-header format; and
// their transforms: a BSDIFF40 variant, the same behind zero-run packing, and plain copies. Every
// read of a chunk, header, control triple, diff or extra run and packed run is bounds-checked;
// bad patches fail, never read outside their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Patch {

// A tag: the u32 whose four bytes spell it in file order.
constexpr uint32_t Tag(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}
constexpr uint32_t kTagPatch = Tag("PTCH");
constexpr uint32_t kTagMd5 = Tag("MD5_");
constexpr uint32_t kTagTransform = Tag("XFRM");
constexpr uint32_t kTagBsd0 = Tag("BSD0");
constexpr uint32_t kTagBsdp = Tag("BSDP");
constexpr uint32_t kTagCopy = Tag("COPY");
constexpr uint32_t kTagCpog = Tag("CPOG");
constexpr uint32_t kTagCoup = Tag("COUP");

constexpr uint32_t kPatchChunkSize = 16;     // always, whatever its size word says
constexpr uint32_t kMd5ChunkSize = 40;
constexpr uint32_t kTransformHeaderSize = 12;
constexpr uint32_t kLegacyHeaderSize = 24;
constexpr uint32_t kLegacyVersion = 4;
constexpr uint32_t kApplyPatchError = 1006;

// The byte source of a patch buffer.
class IStream {
public:
    virtual ~IStream() = default;
    virtual uint32_t GetSize() = 0;
    virtual bool Read(uint32_t offset, void* buffer, uint32_t count) = 0;
};
// Size 0, every read fails: the stream of every patch made from memory.
class NullStream : public IStream {
public:
    uint32_t GetSize() override { return 0; }
    bool Read(uint32_t, void*, uint32_t) override { return false; }
    static NullStream* Instance();
};

// The bytes of a patch. A patch made from memory has all bytes loaded and never reads its stream.
struct PatchBuffer {
    uint32_t loaded = 0;
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    uint8_t ownsBytes = 0;
    IStream* stream = nullptr;

    // count bytes at offset, all inside the loaded bytes; false otherwise.
    bool Read(uint64_t offset, void* out, uint32_t count) const;
};

// Finds the chunk `tag` from *position on: at each position the 8-byte header {tag, size}; the
// wanted tag is found there; "PTCH" advances 16; other chunks advance by their size word, and a
// size word of 0 ends the search. A header past the end is not found. On success *position is
// the chunk's position.
bool FindChunk(const PatchBuffer& buffer, uint64_t* position, uint32_t tag);

class Patch {
public:
    virtual ~Patch();
    virtual uint32_t GetSourceSize() const = 0;
    virtual uint32_t GetTargetSize() const = 0;
    virtual uint32_t GetTransformType() const = 0;
    virtual const char* GetName() const = 0;
    // The transform's bytes and their count.
    virtual const uint8_t* GetTransformData(uint32_t* size) const = 0;
    virtual uint32_t GetHeaderSize() const = 0;
    // Writes the target into output (outputSize bytes of room); false on any failure.
    virtual bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* output, uint32_t outputSize) = 0;
    // True when the source is the one the patch was made against; else appends the reason.
    virtual bool VerifySource(const uint8_t* source, uint32_t sourceSize, std::string* errorText) const = 0;

    // Recognises the bytes as a "PTCH" patch, else as a legacy one (the bytes are not copied and
    // must outlive the patch). Null when neither: then *errorText (when given) says why, e.g.
    // "Unknown patch type!" or the first failed check of the container that was recognised.
    static Patch* Create(const uint8_t* bytes, uint32_t size, std::string* errorText = nullptr);

protected:
    explicit Patch(const PatchBuffer& buffer) : buffer_(buffer) {}
    PatchBuffer buffer_;
};

// Creates the patch, applies it and destroys it.
bool ApplyPatch(const uint8_t* patch, uint32_t patchSize, uint8_t* output, uint32_t outputSize,
                const uint8_t* source, uint32_t sourceSize);

// The BSDIFF40 variant: 32-byte header (magic, control, diff and target size, each 8 bytes of
// which the first four count, as 32-bit sign-magnitude numbers), control triples (x, y, z), then
// the diff and extra blocks, uncompressed. Needs the header's target size to be outputSize and
// every block consumed exactly.
bool ApplyBsdiff40(const uint8_t* patch, uint32_t patchSize, uint8_t* output, uint32_t outputSize,
                   const uint8_t* source, uint32_t sourceSize);
// A 32-bit sign-magnitude word: bit 31 the sign, bits 0-30 the magnitude.
inline int64_t SignMagnitude(uint32_t word) {
    return (word & 0x80000000u) ? -int64_t(word & 0x7FFFFFFFu) : int64_t(word);
}

// Zero-run packing: a u32 of the unpacked size plus `allowance`, then runs: b >= 0x80 is followed
// by (b & 0x7F) + 1 literal bytes, b < 0x80 stands for (b & 0x7F) + 1 zero bytes. Runs longer
// than the space left are cut; a literal run past the packed data fails, and so does a size the
// runs could never fill (more than 128 bytes per packed byte).
bool UnpackZeroRuns(const uint8_t* packed, uint32_t packedSize, uint32_t allowance, std::vector<uint8_t>* out);

}  // namespace Velmora::Patch
