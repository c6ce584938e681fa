/*
 * Decodes a block or framed object piece by piece through one stage, picked from the header: a
 * frame, a decompressor, a decryptor or a plain copy. Process lets ProcessHeader gather bytes
 * until ParseHeader can build the stage; ProcessStage then runs it, hashes the encoded bytes it
 * consumed and moves the offsets. m_outputOffset is the position the caller asked for, and
 * m_outputSkip counts the bytes before it still to be decoded and dropped, which is how Seek works
 * on streams that cannot be entered midway. SetEKey must precede any data. A fatal result sticks
 * in m_error until Reset.
 */
#include "qdl_vesp/include/game/vesp/decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/source/game/encoding/decoder_stages.h"

namespace vesp {

namespace {

const char kChannel[] = "Decoder";
// The smallest allocation for a header that arrives in pieces, so that small ones do not regrow
// the buffer.
constexpr uint32_t kMinHeaderBuffer = 1024;
// As a decoded size, this turns off the comparison with the frame's own total in ParseHeader.
constexpr uint64_t kUnknownSize = ~0ull;

// The plain 'N' stage is the decoder's own copy; this marker only says that it exists.
class PlainStage final : public DecoderStage {
public:
    // Not reached in decoding: ProcessStage copies the bytes itself while m_type is DEC_NONE.
    ResultCode Process(const uint8_t*, uint32_t*, uint8_t*, uint32_t*, uint32_t) override { return E_FAILURE; }
    void Release() override {}
};

// One instance serves all decoders, as it has no state and its Release does nothing.
PlainStage g_plainStage;

}  // namespace

// Expects the frame header at the first byte, with no mode byte before it.
Decoder::Decoder(IKeyService* keyService, uint32_t keyContext)
    : m_type(DEC_FRAME), m_readsModeByte(false), m_keyService(keyService), m_keyContext(keyContext) {}

// Reads a mode byte first. DEC_NONE is a placeholder until ParseHeader has seen that byte; a null
// m_impl tells this state from a plain block.
Decoder::Decoder(BlockTag, IKeyService* keyService, uint32_t keyContext)
    : m_type(DEC_NONE), m_readsModeByte(true), m_keyService(keyService), m_keyContext(keyContext) {}

Decoder::~Decoder() { Reset(); }

// May be repeated with the same key and encoded size, which lets a decoded size first given as 0
// be filled in: (key, 500, 0) and then (key, 500, 2000) is accepted, but a later (key, 500, 3000)
// is refused.
ResultCode Decoder::SetEKey(const KeyRef& key, uint64_t encodedSize, uint64_t decodedSize) {
    if (key.size > 16) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "SetEKey error - size = %d")
            << key.size;
        return E_INVALID_ARGUMENT;
    }
    if (key.size != 16) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "SetEKey error - size: %d!=16")
            << key.size;
        return E_INVALID_ARGUMENT;
    }
    if (m_haveKey) {
        if (std::memcmp(m_eKey, key.data, 16) == 0 && encodedSize == m_encodedSize &&
            (decodedSize == m_decodedSize || m_decodedSize == 0)) {
            m_decodedSize = decodedSize;
            return E_SUCCESS;
        }
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "SetEKey error - The decoder key has been assigned already");
        return E_INVALID_ARGUMENT;
    }
    // The digest starts with the first header byte, so a key that comes after data, or after a
    // stage was built, would be too late.
    if (m_headerBufferSize > 0 || m_inputOffset > 0 || m_impl) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "SetEKey error - m_headerBufferSize: %d>0")
            << static_cast<unsigned>(std::max<uint64_t>(m_headerBufferSize, std::min<uint64_t>(m_inputOffset, ~0u)));
        return E_INVALID_ARGUMENT;
    }
    // The digest is checked when the input offset reaches the encoded size with bytes consumed, a
    // point that a size of 0 would not give.
    if (encodedSize == 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "SetEKey error - eSize is zero");
        return E_INVALID_ARGUMENT;
    }
    std::memcpy(m_eKey, key.data, 16);
    m_eKeySize = 16;
    m_encodedSize = encodedSize;
    m_decodedSize = decodedSize;
    m_haveKey = true;
    return E_SUCCESS;
}

// Passes the result through, so callers can write return Fail(x). Fatal results are kept: Process,
// Seek and GetOffsets answer with them until Reset. Others leave the decoder usable.
ResultCode Decoder::Fail(ResultCode result) {
    if (IsFatalResult(result)) {
        m_error = result;
        m_hashing = false;
    }
    return result;
}

void Decoder::ReleaseStage() {
    // The stage is released and not deleted: it may come from a pool or be the static plain stage.
    if (m_impl) m_impl->Release();
    m_impl = nullptr;
}

// Returns to the state before the first byte but keeps the key, the sizes, the no-verify setting
// and the retain default, so the same object can be fed again from offset 0.
void Decoder::Reset() {
    m_releasedOnCompletion = false;
    m_digestChecked = false;
    ReleaseStage();
    std::free(m_headerBuffer);
    m_headerBuffer = nullptr;
    m_headerBufferSize = 0;
    m_headerBufferCapacity = 0;
    m_inputOffset = 0;
    m_outputOffset = 0;
    m_outputSkip = 0;
    m_error = E_SUCCESS;
    m_headerSize = 0;
    m_hashing = false;
    m_hashOffset = 0;
    m_type = m_readsModeByte ? DEC_NONE : DEC_FRAME;
    m_retain = m_retainDefault;
}

void Decoder::SetNoVerify() {
    m_noVerify = true;
    // A stage built later gets the setting in ParseHeader.
    if (m_impl) m_impl->SetNoVerify();
}

void Decoder::SetRetain(bool retain) {
    m_retain = retain;
    // m_retain holds for the current pass and may be raised by Seek; the default is what Reset and
    // a seek to 0 go back to.
    m_retainDefault = retain;
    if (m_impl) m_impl->SetRetain(retain);
}

// On an error neither value is written. After a seek the output offset is already the target, even
// while bytes before it remain to be skipped.
ResultCode Decoder::GetOffsets(uint64_t* input, uint64_t* output) const {
    if (m_error != E_SUCCESS) return m_error;
    *input = m_inputOffset;
    *output = m_outputOffset;
    return E_SUCCESS;
}

bool Decoder::IsFramedWithTable() const {
    return m_type == DEC_FRAME && m_impl && static_cast<DecoderFrame*>(m_impl)->IsSized();
}

// Tells whether body bytes belong to the digest. For an outer frame with a table the key covers
// the header alone, so its body is left out; a nested frame is hashed whole, like any other block.
bool Decoder::IsHashable() const {
    if (!m_haveKey || !m_impl) return false;
    return !IsFramedWithTable() || static_cast<DecoderFrame*>(m_impl)->IsNested();
}

void Decoder::StartHash() {
    qdl_md5_init(&m_md5);
    m_hashOffset = 0;
    m_hashing = true;
}

void Decoder::UpdateHash(uint64_t offset, const uint8_t* data, uint32_t size) {
    if (!m_hashing || size == 0) return;
    // A digest over bytes with a gap would fail for sound data, so hashing stops here instead.
    if (!QDL_CHECK(offset == m_hashOffset)) {
        m_hashing = false;
        return;
    }
    // The offset below advances even when the MD5 is left out, so the continuity check works the
    // same in both cases.
    if (!m_noVerify && !m_digestChecked) qdl_md5_update(&m_md5, data, size);
    m_hashOffset += size;
}

// Clears m_hashing first, so that one digest is not finished twice. With verification off or
// already done elsewhere, it reports success without comparing.
ResultCode Decoder::VerifyHash() {
    m_hashing = false;
    if (m_noVerify || m_digestChecked) return E_SUCCESS;
    uint8_t actual[16];
    qdl_md5_final(&m_md5, actual);
    if (std::memcmp(actual, m_eKey, m_eKeySize) == 0) return E_SUCCESS;
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                          "hash verification failed (expected %s, actual %s)")
        << KeyRef{m_eKey, m_eKeySize} << KeyRef{actual, 16};
    return E_DATA_ERROR;
}

// Builds the stage once the header is complete. E_SUCCESS with a non-zero *needed means that no
// stage exists yet and that this many bytes, counted from the header's start, are required.
// Nothing is kept between attempts, so each one must be given the header from its first byte.
ResultCode Decoder::ParseHeader(const uint8_t* bytes, uint32_t count, uint32_t* needed) {
    *needed = 0;
    ResultCode result = E_SUCCESS;
    const KeyRef eKey{m_eKey, m_eKeySize};
    if (!m_readsModeByte) {
        DecoderFrame* frame = nullptr;
        uint32_t headerSize = 0;
        result = DecoderFrame::ParseFrameHeader(bytes, count, &frame, &headerSize, needed, m_keyService, m_keyContext);
        if (result == E_DATA_ERROR) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__, "bad frame header for E-key %s")
                << eKey;
        }
        if (result != E_SUCCESS || *needed) return Fail(result);
        m_impl = frame;
        m_type = DEC_FRAME;
        m_headerSize = headerSize;
    } else {
        if (count < 1) {
            *needed = 1;
            return E_SUCCESS;
        }
        switch (bytes[0]) {
            case 'N':
                m_impl = &g_plainStage;
                m_type = DEC_NONE;
                m_headerSize = 1;
                break;
            case 'Z':
            case '4':
                m_impl = DecoderZ::Pool().Alloc(bytes[0] == 'Z' ? DECOMPRESS_ZLIB : DECOMPRESS_LZ4);
                // The block's MD5 covers every byte of the stream, its check value included:
                // zlib's own Adler-32 of the decoded bytes would check them a second time.
                if (m_haveKey && !m_noVerify) static_cast<DecoderZ*>(m_impl)->SkipStreamCheck();
                m_type = DEC_COMPRESSED;
                m_headerSize = 1;
                break;
            case 'F': {
                DecoderFrame* frame = nullptr;
                uint32_t headerSize = 0;
                // The frame parser starts after the mode byte, so its counts are one short: when
                // it needs 8 bytes the caller must supply 9, and m_headerSize also gets one added.
                result = DecoderFrame::ParseFrameHeader(bytes + 1, count - 1, &frame, &headerSize, needed,
                                                        m_keyService, m_keyContext);
                if (result != E_SUCCESS) return Fail(result);
                if (*needed) {
                    *needed += 1;
                    return E_SUCCESS;
                }
                frame->SetNested(true);
                m_impl = frame;
                m_type = DEC_FRAME;
                m_headerSize = headerSize + 1;
                break;
            }
            case 'E': {
                DecoderCrypt* crypt = nullptr;
                uint32_t headerSize = 0;
                result = DecoderCrypt::ParseCryptHeader(bytes, count, &crypt, &headerSize, needed, m_keyService,
                                                        m_keyContext);
                // A non-fatal result does not stop the set-up: the stage is still installed, and
                // the result is returned at the end.
                if (IsFatalResult(result)) return Fail(result);
                if (*needed) return E_SUCCESS;
                // The index goes into the cipher's nonce or key, so it must be in place before the
                // first byte is decrypted.
                crypt->SetBlockIndex(m_blockIndex);
                m_impl = crypt;
                m_type = DEC_CRYPT;
                m_headerSize = headerSize;
                break;
            }
            default:
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                                      "unrecognized encoding type for E-key %s")
                    << eKey;
                return Fail(E_DATA_ERROR);
        }
    }
    // Settings made before the stage existed are handed over now.
    m_impl->SetRetain(m_retainDefault);
    if (m_noVerify) m_impl->SetNoVerify();
    if (m_haveKey) {
        StartHash();
        // Header bytes do not pass through ProcessStage, so they enter the digest here, the mode
        // byte included.
        UpdateHash(0, bytes, m_headerSize);
        if (!m_readsModeByte && IsFramedWithTable()) {
            // The key names the header: its digest is complete here.
            const ResultCode verified = VerifyHash();
            if (verified != E_SUCCESS) return Fail(verified);
            const DecoderFrame* frame = static_cast<DecoderFrame*>(m_impl);
            // Compared after the digest, so that unless verification is off, a wrong header has
            // already been refused before its sizes are used.
            if (frame->GetTotalRawSize() != m_encodedSize) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                                      "encoded size mismatch for E-key %s")
                    << eKey;
                return Fail(E_DATA_ERROR);
            }
            // Only kUnknownSize turns this check off; 0 is compared like any other size. A
            // mismatch has its own result code, apart from that for bad encoded data.
            if (m_decodedSize != kUnknownSize && frame->GetTotalLogicalSize() != m_decodedSize) {
                return Fail(E_INTERNAL_DATA_ERROR);
            }
        }
    }
    return result;
}

// Tries the caller's input directly at first and copies into m_headerBuffer only when the header
// is incomplete. *used counts the bytes taken from this call's input; *returnNow tells Process to
// stop before running the stage.
ResultCode Decoder::ProcessHeader(const uint8_t* input, uint32_t available, uint32_t* used, uint32_t flags,
                                  bool* returnNow) {
    *used = 0;
    *returnNow = false;
    if (m_impl) {
        // Fed again from the start after a seek: the header is known, its bytes only pass.
        if (m_inputOffset < m_headerSize) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(available, m_headerSize - m_inputOffset));
            // A digest restarted by Seek begins at offset 0. Without the header bytes, the first
            // body byte would not match m_hashOffset and hashing would stop.
            UpdateHash(m_inputOffset, input, n);
            m_inputOffset += n;
            *used = n;
        }
        return E_SUCCESS;
    }

    const KeyRef eKey{m_eKey, m_eKeySize};
    auto truncated = [&] {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__, "truncated header for E-key %s")
            << eKey;
        return Fail(E_DATA_ERROR);
    };
    // The header size comes from the data: more than the object holds, or more than any real
    // frame needs, is refused before anything is allocated for it.
    auto tooLarge = [&](uint32_t needed) {
        if (needed <= MAX_HEADER_SIZE && (!m_haveKey || needed <= m_encodedSize)) return false;
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                              "header size %d too large for E-key %s")
            << needed << eKey;
        Fail(E_DATA_ERROR);
        return true;
    };
    const bool aligned = (flags & DECODE_ALIGNED) != 0;
    uint32_t needed = 0;
    ResultCode result;

    if (m_headerBufferSize == 0) {
        result = ParseHeader(input, available, &needed);
        if (IsFatalResult(result)) return result;
        // Input after the header stays with the caller's buffer, and Process gives it to the stage
        // in the same call.
        if (needed == 0) {
            *used = m_headerSize;
            m_inputOffset += m_headerSize;
            if (result != E_SUCCESS) *returnNow = true;
            return result;
        }
        *returnNow = true;
        if (flags & DECODE_FINAL) return truncated();
        if (tooLarge(needed)) return E_DATA_ERROR;
        // With nothing to store, m_headerBufferSize stays 0 and the next call tries its input
        // directly again.
        if (available == 0) return E_SUCCESS;
        const uint32_t capacity = std::max(needed, kMinHeaderBuffer);
        m_headerBuffer = static_cast<uint8_t*>(std::malloc(capacity));
        if (!m_headerBuffer) return Fail(E_FAILURE);
        m_headerBufferCapacity = capacity;
        std::memcpy(m_headerBuffer, input, available);
        m_headerBufferSize = available;
        m_inputOffset += available;
        *used = available;
        // Having taken part of a header, the decoder does not stand on a boundary, which a caller
        // asking for alignment must learn.
        return aligned ? E_NOT_ALIGNED : E_SUCCESS;
    }

    // These bytes were reported as used by earlier calls and must not be counted again.
    const uint32_t before = m_headerBufferSize;
    uint32_t taken = 0;
    // Fills the buffer, parses, grows it to the size asked for and repeats, because a header may
    // reveal its full size only after its first bytes. Ends when the header parses, fails, or the
    // input runs out.
    for (;;) {
        const uint32_t n = std::min(m_headerBufferCapacity - m_headerBufferSize, available - taken);
        if (n) std::memcpy(m_headerBuffer + m_headerBufferSize, input + taken, n);
        m_headerBufferSize += n;
        taken += n;
        result = ParseHeader(m_headerBuffer, m_headerBufferSize, &needed);
        if (IsFatalResult(result)) {
            *returnNow = true;
            return result;
        }
        // With 5 bytes held from before, 100 offered and a 36-byte header, the buffer may have
        // taken all 100, but *used is 31 and the stage reads the other 69 from the caller's input.
        if (needed == 0) {
            // The bytes collected past the header go back to the caller.
            *used = m_headerSize - before;
            m_inputOffset += *used;
            std::free(m_headerBuffer);
            m_headerBuffer = nullptr;
            m_headerBufferSize = 0;
            m_headerBufferCapacity = 0;
            if (result != E_SUCCESS) *returnNow = true;
            return result;
        }
        if (tooLarge(needed)) {
            *returnNow = true;
            return E_DATA_ERROR;
        }
        if (needed > m_headerBufferCapacity) {
            uint8_t* grown = static_cast<uint8_t*>(std::realloc(m_headerBuffer, needed));
            // When realloc fails the old buffer is still owned by m_headerBuffer, and Reset frees
            // it.
            if (!grown) {
                *returnNow = true;
                return Fail(E_FAILURE);
            }
            m_headerBuffer = grown;
            m_headerBufferCapacity = needed;
        }
        if (taken == available) {
            *returnNow = true;
            *used = taken;
            m_inputOffset += taken;
            if (flags & DECODE_FINAL) return truncated();
            return aligned && taken > 0 ? E_NOT_ALIGNED : E_SUCCESS;
        }
    }
}

// Runs the stage once. The sizes come in as what is on offer and go out as what was consumed and
// produced. When skipping, output is null and the produced bytes are merely counted.
ResultCode Decoder::ProcessStage(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                                 uint32_t flags, bool skipping) {
    const uint64_t start = m_inputOffset;
    // With a key the object's length is known, so the last bytes are marked final even if the
    // caller did not say so.
    if (m_haveKey && start + *inputSize == m_encodedSize) flags |= DECODE_FINAL;
    ResultCode result = E_SUCCESS;
    if (m_type == DEC_NONE) {
        const uint32_t n = std::min(*inputSize, *outputSize);
        if (output && n) std::memcpy(output, input, n);
        *inputSize = n;
        *outputSize = n;
    } else {
        // Alignment is judged by Process for the decoder as a whole, so the stage does not see
        // that flag.
        result = m_impl->Process(input, inputSize, output, outputSize, flags & ~DECODE_ALIGNED);
    }
    if (IsFatalResult(result)) return Fail(result);
    const uint32_t consumed = *inputSize;
    const uint32_t produced = *outputSize;
    if (IsHashable() && consumed > 0) {
        UpdateHash(start, input, consumed);
        // Verification was asked for but the digest is not running, for example after a seek broke
        // it. The bytes are still delivered, with a non-fatal result that does not hide one from
        // the stage.
        if (!m_hashing && (flags & DECODE_VERIFY) && result == E_SUCCESS) result = E_NOT_VERIFIED;
        // The digest is complete only with the last encoded byte, so output from earlier calls has
        // been handed out before a mismatch can show.
        if (m_hashing && start + consumed == m_encodedSize) {
            const ResultCode verified = VerifyHash();
            if (verified != E_SUCCESS) return Fail(verified);
        }
    }
    m_inputOffset += consumed;
    // Seek already counted skipped bytes in m_outputOffset, so here they only reduce what is left
    // to skip.
    if (skipping) {
        m_outputSkip -= produced;
    } else {
        m_outputOffset += produced;
    }
    // Once both sizes are reached, the stage is given back without waiting for the caller. Pending
    // skips are subtracted because m_outputOffset runs ahead of what was decoded.
    if (result == E_SUCCESS && !m_retain && m_encodedSize != 0 && m_decodedSize != 0 &&
        m_inputOffset == m_encodedSize && m_outputOffset - m_outputSkip == m_decodedSize) {
        Reset();
        // Set after Reset, which clears it. From here m_impl is null and the offsets are 0, so
        // code after a ProcessStage call must test for that.
        m_releasedOnCompletion = true;
    }
    return result;
}

ResultCode Decoder::Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                            uint32_t flags) {
    const uint32_t available = *inputSize;
    const uint32_t room = *outputSize;
    *inputSize = 0;
    *outputSize = 0;
    if (m_error != E_SUCCESS) return m_error;
    // Done with its data, the decoder has nothing to say to a further call without input (a
    // caller's last call with DECODE_FINAL is no truncated header).
    if (m_releasedOnCompletion && available == 0) return E_SUCCESS;
    m_releasedOnCompletion = false;

    uint32_t used = 0;
    bool returnNow = false;
    ResultCode result = ProcessHeader(input, available, &used, flags, &returnNow);
    if (returnNow || IsFatalResult(result)) {
        *inputSize = used;
        return result;
    }
    // A non-fatal result is remembered while decoding goes on, and returned at the end of the
    // call.
    ResultCode nonFatal = result;

    // A call without output room leaves the skip pending, and the stage below then does not run
    // either.
    if (room > 0) {
        // m_impl is tested each time round because ProcessStage may have released the stage on
        // completion.
        while (m_outputSkip > 0 && m_impl) {
            uint32_t in = available - used;
            // Sizes are 32-bit, so a skip of 4 GiB or more takes several passes.
            uint32_t out = static_cast<uint32_t>(std::min<uint64_t>(m_outputSkip, 0xFFFFFFFFu));
            result = ProcessStage(input + used, &in, nullptr, &out, flags, true);
            used += in;
            if (IsFatalResult(result)) {
                *inputSize = used;
                return result;
            }
            if (result != E_SUCCESS) nonFatal = result;
            // No progress means the stage needs more input; without this the loop would not end.
            if (in == 0 && out == 0) break;
        }
    }
    uint32_t produced = 0;
    // Runs even when the input is used up, as long as there is room, because a stage may still
    // hold decoded bytes. With neither input nor room there is nothing to do.
    if (m_impl && !(used == available && room == 0) && m_outputSkip == 0) {
        uint32_t in = available - used;
        uint32_t out = room;
        result = ProcessStage(input + used, &in, output, &out, flags, false);
        used += in;
        produced = out;
        if (IsFatalResult(result)) {
            *inputSize = used;
            *outputSize = produced;
            return result;
        }
        if (result != E_SUCCESS) nonFatal = result;
    }
    *inputSize = used;
    *outputSize = produced;

    // With a table, any block boundary counts, measured from the end of the header; otherwise only
    // the end of the data does. After completion the offsets have been zeroed, so the test is left
    // out.
    if (nonFatal == E_SUCCESS && m_haveKey && (flags & DECODE_ALIGNED) && !m_releasedOnCompletion) {
        const bool onBoundary =
            IsFramedWithTable()
                ? static_cast<DecoderFrame*>(m_impl)->IsBlockBoundary(m_inputOffset - m_headerSize, m_outputOffset)
                : m_inputOffset == m_encodedSize && m_outputOffset == m_decodedSize;
        if (!onBoundary) return E_NOT_ALIGNED;
    }
    return nonFatal;
}

// Sets *stagePosition to the encoded position to go on from, counted from the end of the header.
// It may also set m_outputSkip. Hashing stops because the bytes no longer follow on; Seek starts
// it anew where needed.
ResultCode Decoder::SeekStage(uint64_t* stagePosition, uint64_t target, uint32_t flags) {
    m_hashing = false;
    switch (m_type) {
        case DEC_NONE:
            *stagePosition = target;
            return E_SUCCESS;
        case DEC_FRAME:
            return static_cast<DecoderFrame*>(m_impl)->Seek(stagePosition, target, flags);
        case DEC_CRYPT:
            // Salsa20 can be entered at any offset. ARC4 cannot, so it takes the sequential path
            // below.
            if (static_cast<DecoderCrypt*>(m_impl)->Algorithm() == SALSA20) {
                return static_cast<DecoderCrypt*>(m_impl)->Seek(stagePosition, target, flags);
            }
            break;
        case DEC_COMPRESSED:
            break;
    }
    // Streams that cannot be entered in the middle go on from where they stand, or start over.
    if (target > m_outputOffset && m_inputOffset >= m_headerSize) {
        *stagePosition = m_inputOffset - m_headerSize;
        // Standing at 1000 with target 1500, input goes on where it is and 500 bytes are dropped.
        // This relies on Seek having first taken any pending skip off m_outputOffset.
        m_outputSkip = target - m_outputOffset;
        return E_SUCCESS;
    }
    if (m_type == DEC_COMPRESSED) {
        static_cast<DecoderZ*>(m_impl)->Reset();
    } else {
        static_cast<DecoderCrypt*>(m_impl)->Reset();
    }
    *stagePosition = 0;
    // Standing at 1000 with target 200, the stage begins again at position 0 and 200 bytes are
    // decoded and dropped.
    m_outputSkip = target;
    return E_SUCCESS;
}

// Moves to a decoded offset and sets *inputOffset to the encoded offset from which the caller must
// feed next.
ResultCode Decoder::Seek(uint64_t* inputOffset, uint64_t outputOffset, uint32_t flags) {
    if (m_error != E_SUCCESS) return m_error;
    // Bytes fed again after a seek are not the ones the caller checked.
    if (m_inputOffset != 0 || m_impl) m_digestChecked = false;
    m_releasedOnCompletion = false;
    const uint64_t target = outputOffset;
    ResultCode nonFatal = E_SUCCESS;
    // Without a key there is nothing to compare with, so the seek goes ahead unverified and says
    // so.
    if (!m_haveKey && (flags & DECODE_VERIFY)) {
        flags &= ~DECODE_VERIFY;
        nonFatal = E_NOT_VERIFIED;
    }
    const bool restartFlag = (flags & DECODE_RESTART) != 0;
    // Already there, nothing changes, unless verification is wanted and the digest has stopped:
    // then the data must be read again from its start.
    if (target == m_outputOffset && !restartFlag && (!(flags & DECODE_VERIFY) || m_hashing)) {
        *inputOffset = m_inputOffset;
        return nonFatal;
    }
    // A stage reached by seeking outlives the completion of the data.
    m_retain = target != 0 ? true : m_retainDefault;
    // A restart feeds the object from its first byte, so 0 is the only target that goes with it.
    if (restartFlag && target != 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Seek sanity check error - %x")
            << flags;
        return E_INVALID_ARGUMENT;
    }
    bool restart = false;
    if ((flags & DECODE_VERIFY) && IsHashable()) {
        const uint64_t position = m_outputOffset - m_outputSkip;
        // Having decoded 300 bytes with target 1000, 700 are skipped and the input offset stays
        // the same.
        if (target >= position && m_hashing) {
            // Forward: skip the bytes between, so that the digest stays continuous.
            m_outputSkip = target - position;
            m_outputOffset = target;
            *inputOffset = m_inputOffset;
            return nonFatal;
        }
        // Going back, or a digest that has stopped, calls for a new digest from the first encoded
        // byte.
        restart = true;
    }
    if (m_impl) {
        // Takes back the part of an earlier seek not yet carried out, so that the offset is what
        // the stage has really decoded.
        m_outputOffset -= m_outputSkip;
        m_outputSkip = 0;
        if (restart) {
            uint64_t ignored = 0;
            const ResultCode result = SeekStage(&ignored, 0, DECODE_RESTART);
            if (IsFatalResult(result)) return Fail(result);
            // Zero and not m_headerSize: the header is part of the digest, and ProcessHeader
            // passes its bytes through again.
            m_inputOffset = 0;
            m_outputSkip = target;
            StartHash();
        } else {
            uint64_t position = 0;
            const ResultCode result = SeekStage(&position, target, flags);
            if (IsFatalResult(result)) return Fail(result);
            if (result != E_SUCCESS) nonFatal = result;
            // Without the restart flag the caller skips the header, since the stage built from it
            // is still there.
            m_inputOffset = restartFlag ? 0 : m_headerSize + position;
        }
    } else {
        // No stage exists yet to position, so the target is kept as a skip that Process works off
        // once the header is parsed.
        m_outputSkip = target;
        if (restartFlag) {
            m_headerBufferSize = 0;
            m_inputOffset = 0;
        }
    }
    m_outputOffset = target;
    *inputOffset = m_inputOffset;
    return nonFatal;
}

}  // namespace vesp
