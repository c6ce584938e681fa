// The push decoder of encoded content: a VRBK frame of blocks ('N' plain, 'Z' zlib, '4' LZ4, 'E'
// encrypted, 'F' nested frame) turned back into the file's bytes. The caller hands it encoded
// bytes in order, in pieces of any size, with an output buffer; it consumes what it can, produces
// what fits and keeps its place. Unconsumed input must be presented again, first, next call. It
// checks the object's encoded key and each block's digest, and can be positioned at any decoded
// offset, telling the caller where to resume feeding.
#pragma once

#include <cstdint>

#include "foundation/qdl_md5.h"
#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp {

class IKeyService;
class DecoderFrame;

enum DecodeFlags : uint32_t {
    DECODE_FINAL = 1,    // this call's input ends the encoded data
    DECODE_VERIFY = 2,   // check digests; a check that cannot be made gives E_NOT_VERIFIED
    DECODE_ALIGNED = 4,  // the call must end on a block boundary, else E_NOT_ALIGNED
    DECODE_RESTART = 8,  // seek only: the data will be fed again from its first byte
};

// E_MISSING_CRYPTKEY, E_NOT_VERIFIED and E_NOT_ALIGNED let decoding go on.
inline bool IsNonFatalResult(int result) {
    return result == E_MISSING_CRYPTKEY || result == E_NOT_VERIFIED || result == E_NOT_ALIGNED;
}
inline bool IsFatalResult(int result) { return result != E_SUCCESS && !IsNonFatalResult(result); }

enum DecoderType : uint32_t {
    DEC_NONE = 0,  // no stage yet, or the plain stage of an 'N' block
    DEC_FRAME = 1,
    DEC_COMPRESSED = 2,
    DEC_CRYPT = 3,
};

// What every stage offers its decoder (the plain 'N' stage is the decoder's own copy).
class DecoderStage {
public:
    // The Process contract of Decoder::Process; stages look only at DECODE_FINAL (the
    // encryption stage passes the rest on).
    virtual ResultCode Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                               uint32_t flags) = 0;
    virtual void SetNoVerify() {}
    virtual void SetRetain(bool) {}
    // Gives the stage back to its pool or the heap, with everything it owns.
    virtual void Release() = 0;

protected:
    ~DecoderStage() = default;
};

class Decoder {
public:
    // The frame decoder: the data begins with a VRBK frame.
    Decoder(IKeyService* keyService, uint32_t keyContext);
    // The block decoder: the data begins with a mode byte.
    struct BlockTag {};
    Decoder(BlockTag, IKeyService* keyService, uint32_t keyContext);
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    // The key (16 bytes) and sizes the data must match; decodedSize all ones when unknown. Only
    // before any input; again only with the same key and size. E_INVALID_ARGUMENT otherwise.
    ResultCode SetEKey(const KeyRef& key, uint64_t encodedSize, uint64_t decodedSize);
    // In: bytes available and output room; out: bytes consumed and produced. A null output
    // discards *outputSize decoded bytes. After a fatal result it returns that result again.
    ResultCode Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                       uint32_t flags);
    // Positions the decoder on decoded offset outputOffset and gives the encoded offset from
    // which to feed. DECODE_VERIFY and DECODE_RESTART only.
    ResultCode Seek(uint64_t* inputOffset, uint64_t outputOffset, uint32_t flags);
    ResultCode GetOffsets(uint64_t* input, uint64_t* output) const;
    void SetNoVerify();
    // The caller has checked the coming bytes against the key already (a frame that took the
    // digests of several whole blocks at once): they are not hashed again. Lasts until the data
    // is complete, Reset or a Seek after input was taken.
    void SetDigestChecked() { m_digestChecked = true; }
    void SetRetain(bool retain);
    void Reset();

    // Whether the decoder holds a stage (false once it released it on completion).
    bool HasStage() const { return m_impl != nullptr; }
    DecoderType Type() const { return m_type; }
    DecoderStage* Stage() const { return m_impl; }
    void SetBlockIndex(uint32_t index) { m_blockIndex = index; }

    // The largest frame header accepted, whatever the data claims.
    static constexpr uint32_t MAX_HEADER_SIZE = 16u << 20;

private:
    friend class DecoderCrypt;

    ResultCode ProcessHeader(const uint8_t* input, uint32_t available, uint32_t* used, uint32_t flags,
                             bool* returnNow);
    ResultCode ParseHeader(const uint8_t* bytes, uint32_t count, uint32_t* needed);
    ResultCode ProcessStage(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                            uint32_t flags, bool skipping);
    ResultCode SeekStage(uint64_t* stagePosition, uint64_t target, uint32_t flags);
    bool IsHashable() const;
    bool IsFramedWithTable() const;
    void StartHash();
    void UpdateHash(uint64_t offset, const uint8_t* data, uint32_t size);
    ResultCode VerifyHash();
    void ReleaseStage();
    ResultCode Fail(ResultCode result);

    uint64_t m_inputOffset = 0;
    uint64_t m_outputOffset = 0;
    uint64_t m_outputSkip = 0;
    uint32_t m_headerSize = 0;
    ResultCode m_error = E_SUCCESS;
    uint8_t* m_headerBuffer = nullptr;
    uint32_t m_headerBufferSize = 0;
    uint32_t m_headerBufferCapacity = 0;
    DecoderType m_type;
    DecoderStage* m_impl = nullptr;
    uint8_t m_eKey[16] = {};
    uint32_t m_eKeySize = 0;
    uint64_t m_encodedSize = 0;
    uint64_t m_decodedSize = 0;
    bool m_haveKey = false;
    bool m_noVerify = false;
    bool m_retain = false;
    bool m_retainDefault = false;
    bool m_readsModeByte;
    bool m_hashing = false;
    bool m_releasedOnCompletion = false;
    bool m_digestChecked = false;
    qdl_md5_context m_md5;
    uint64_t m_hashOffset = 0;
    IKeyService* m_keyService;
    uint32_t m_keyContext;
    uint32_t m_blockIndex = 0;
};

}  // namespace vesp
