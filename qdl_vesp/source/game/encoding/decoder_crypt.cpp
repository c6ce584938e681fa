/*
 * Decrypts an encrypted block and hands the plain bytes to an inner Decoder, which does the rest
 * of the decoding. ParseCryptHeader reads key name, IV and cipher from the header, asks the key
 * service for the key and builds the stage with its inner decoder. Process then decrypts the input
 * piece by piece into a scratch buffer, taking the cipher position from the inner decoder's
 * m_inputOffset, so cipher and decoder have to stay in step. Block index, retain and no-verify
 * settings are remembered here, because Reset replaces the inner decoder and the new one must
 * receive them again.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/include/game/vesp/key_ring.h"
#include "qdl_vesp/source/game/encoding/decoder_stages.h"

namespace vesp {

namespace {

const char kChannel[] = "DecoderCrypt";
constexpr uint32_t kScratchSize = 131072;

}  // namespace

DecoderCrypt::DecoderCrypt(IKeyService* keyService, uint32_t keyContext)
    : m_keyService(keyService), m_keyContext(keyContext) {}

DecoderCrypt::~DecoderCrypt() {
    delete m_decoder;
    // The coder holds the key and IV, so it is wiped before its memory is given up.
    m_coder.Wipe();
}

Decoder* DecoderCrypt::NewInnerDecoder() const {
    Decoder* decoder = new Decoder(Decoder::BlockTag{}, m_keyService, m_keyContext);
    decoder->SetBlockIndex(m_coder.m_blockIndex == CoderCrypt::NO_BLOCK ? 0 : uint32_t(m_coder.m_blockIndex));
    if (m_retain) decoder->SetRetain(true);
    if (m_noVerify) decoder->SetNoVerify();
    return decoder;
}

// E_SUCCESS with a null *stage means more bytes are required: call again with at least *needed.
// E_MISSING_CRYPTKEY still delivers a stage, which the caller owns, so the result alone does not
// tell whether one exists.
ResultCode DecoderCrypt::ParseCryptHeader(const uint8_t* bytes, uint32_t count, DecoderCrypt** stage,
                                          uint32_t* headerSize, uint32_t* needed, IKeyService* keyService,
                                          uint32_t keyContext) {
    *stage = nullptr;
    *needed = 0;
    if (count < 3) {
        *needed = 3;
        return E_SUCCESS;
    }
    const uint32_t k = bytes[1];
    if (bytes[0] != 'E' || k == 0) return E_DATA_ERROR;
    if (count < k + 3) {
        *needed = k + 3;
        return E_SUCCESS;
    }
    const uint32_t v = bytes[2 + k];
    if (v > 16) return E_DATA_ERROR;
    if (count < k + v + 4) {
        *needed = k + v + 4;
        return E_SUCCESS;
    }
    // With k = 8 and v = 4, the name is at 2 to 9, v at 10, the IV at 11 to 14 and the algorithm
    // at 15, a 16-byte header.
    const uint8_t algorithm = bytes[3 + k + v];
    if (algorithm != 'S' && algorithm != 'A') return E_DATA_ERROR;

    uint8_t key[16] = {};
    uint32_t keyLength = 0;
    if (keyService) {
        keyLength = keyService->GetKey(bytes + 2, k, key, sizeof key, keyContext);
        // The length becomes a copy size below, so one larger than the key buffer is refused
        // first.
        if (keyLength > 16) {
            SecureWipe(key, sizeof key);
            return E_FAILURE;
        }
    }
    DecoderCrypt* crypt = new DecoderCrypt(keyService, keyContext);
    crypt->m_headerSize = k + v + 4;
    crypt->m_coder.m_algorithm = algorithm == 'S' ? SALSA20 : ARC4;
    std::memcpy(crypt->m_coder.m_iv, bytes + 3 + k, v);
    crypt->m_coder.m_ivLength = v;
    std::memcpy(crypt->m_coder.m_key, key, keyLength);
    crypt->m_coder.m_keyLength = keyLength;
    SecureWipe(key, sizeof key);
    crypt->m_decoder = crypt->NewInnerDecoder();
    *stage = crypt;
    *headerSize = crypt->m_headerSize;
    return keyLength == 0 ? E_MISSING_CRYPTKEY : E_SUCCESS;
}

void DecoderCrypt::SetBlockIndex(uint32_t index) {
    m_coder.m_blockIndex = index;
    m_coder.ResetArc4();
    if (!m_decoder) return;
    m_decoder->SetBlockIndex(index);
    // An encrypted block may itself contain an encrypted block, so the index is passed down to
    // that stage too.
    if (m_decoder->Type() == DEC_CRYPT && m_decoder->Stage()) {
        static_cast<DecoderCrypt*>(m_decoder->Stage())->SetBlockIndex(index);
    }
}

void DecoderCrypt::SetNoVerify() {
    m_noVerify = true;
    if (m_decoder) m_decoder->SetNoVerify();
}

void DecoderCrypt::SetRetain(bool retain) {
    m_retain = retain;
    if (m_decoder) m_decoder->SetRetain(retain);
}

void DecoderCrypt::Reset() {
    delete m_decoder;
    m_decoder = NewInnerDecoder();
    m_coder.ResetArc4();
}

// Decryption keeps the byte count, so the inner decoder's input offset is also the offset into the
// encrypted bytes.
ResultCode DecoderCrypt::Seek(uint64_t* inputOffset, uint64_t target, uint32_t flags) {
    if (!m_decoder) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "No specified Decoder - Seek");
        return E_INVALID_ARGUMENT;
    }
    return m_decoder->Seek(inputOffset, target, flags);
}

ResultCode DecoderCrypt::Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                                 uint32_t flags) {
    const uint32_t available = *inputSize;
    const uint32_t room = *outputSize;
    *inputSize = 0;
    *outputSize = 0;
    if (m_coder.m_keyLength == 0) return E_MISSING_CRYPTKEY;
    if (!m_decoder) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "No specified Decoder");
        return E_INVALID_ARGUMENT;
    }
    const uint32_t capacity = std::min(kScratchSize, available);
    uint8_t empty[1];
    // With no input the inner decoder is still called, as it may owe output; the one-byte array
    // then supplies a non-null pointer.
    std::unique_ptr<uint8_t[]> owned(capacity ? new (std::nothrow) uint8_t[capacity] : nullptr);
    uint8_t* scratch = capacity ? owned.get() : empty;
    if (!scratch) return E_FAILURE;
    // The inner decoder has consumed exactly the encrypted bytes before the first one here.
    const uint64_t start = m_decoder->m_inputOffset;
    uint32_t consumed = 0;
    uint32_t produced = 0;
    ResultCode result = E_SUCCESS;
    for (;;) {
        const uint32_t n = std::min(capacity, available - consumed);
        const bool last = consumed + n == available;
        // Decryption works in place on this copy, leaving the caller's input intact for bytes that
        // must be presented again.
        if (n) std::memcpy(scratch, input + consumed, n);
        Arc4State saved;
        const uint64_t savedOffset = m_coder.m_arc4Offset;
        if (m_coder.m_algorithm == SALSA20) {
            if (!m_coder.DecryptSalsa20(scratch, start + consumed, n)) result = E_FAILURE;
        } else {
            saved = m_coder.m_arc4;
            if (!m_coder.DecryptArc4(scratch, start + consumed, n)) result = E_FAILURE;
        }
        if (result != E_SUCCESS) break;
        uint32_t passFlags = flags & ~DECODE_ALIGNED;
        // Only the piece that ends the caller's input may count as final: 300000 bytes taken in
        // full go as 131072, 131072 and 37856, and just the third keeps the flag.
        if (!last) passFlags &= ~DECODE_FINAL;
        uint32_t in = n;
        uint32_t out = room - produced;
        result = m_decoder->Process(scratch, &in, output ? output + produced : nullptr, &out, passFlags);
        if (IsFatalResult(result)) {
            SecureWipe(&saved, sizeof saved);
            break;
        }
        // The cipher has advanced by n bytes but the decoder took fewer. If it took 100 of 4096,
        // the saved state is restored and moved on by 100.
        if (m_coder.m_algorithm == ARC4 && in < n) {
            // Put the cipher exactly on the first byte that will be presented again.
            m_coder.m_arc4 = saved;
            m_coder.m_arc4Offset = savedOffset + in;
            m_coder.m_arc4.Skip(in);
        }
        SecureWipe(&saved, sizeof saved);
        consumed += in;
        produced += out;
        // A pass that neither reads nor writes would repeat forever, so it ends the loop.
        if (result != E_SUCCESS || last || (in == 0 && out == 0)) break;
    }
    SecureWipe(scratch, capacity);
    *inputSize = consumed;
    *outputSize = produced;
    return result;
}

}  // namespace vesp
