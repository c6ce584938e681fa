#include <algorithm>
#include <cstring>

#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/source/game/encoding/decoder_stages.h"

namespace vesp {

namespace {

const char kChannel[] = "LZ4";
// A literal run that brings the output this close to its capacity, or the input this close to
// the bytes held, is the block's last (the block format's end rules).
constexpr uint32_t kMatchLimit = 12;
constexpr uint32_t kInputLimit = 8;
constexpr uint32_t kLastLiterals = 5;
constexpr uint32_t kMinMatch = 4;

ResultCode Error(const char* text) {
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, text);
    return E_DATA_ERROR;
}

// Reads the continuation bytes of a length; false when the input ends first.
inline bool ReadLength(const uint8_t*& ip, const uint8_t* iend, uint32_t* length) {
    uint32_t add;
    do {
        if (ip >= iend) return false;
        add = *ip++;
        *length += add;
        if (*length > (1u << 30)) return false;
    } while (add == 255);
    return true;
}

}  // namespace

int LZ4DecodeBlock(const uint8_t* dictionary, uint32_t dictionarySize, const uint8_t* input, uint32_t inputSize,
                   uint8_t* output, uint32_t capacity, uint32_t* consumed) {
    const uint8_t* ip = input;
    const uint8_t* const iend = input + inputSize;
    uint8_t* op = output;
    uint8_t* const oend = output + capacity;
    *consumed = 0;
    for (;;) {
        if (ip >= iend) return -1;
        const uint32_t token = *ip++;
        uint32_t length = token >> 4;
        if (length == 15 && !ReadLength(ip, iend, &length)) return -2;

        // Literals; the run that reaches either end limit is the last one and ends the block.
        const size_t outLeft = oend - op;
        const size_t inLeft = iend - ip;
        if (length + kMatchLimit > outLeft || length + kInputLimit > inLeft) {
            if (length > inLeft || length > outLeft) return -3;
            std::memcpy(op, ip, length);
            ip += length;
            op += length;
            *consumed = static_cast<uint32_t>(ip - input);
            return static_cast<int>(op - output);
        }
        // Copies in whole 16-byte steps while both buffers have that much room past the run.
        if (length <= 16 && inLeft >= 16 + kInputLimit && outLeft >= 16 + kMatchLimit) {
            std::memcpy(op, ip, 16);
        } else {
            std::memcpy(op, ip, length);
        }
        ip += length;
        op += length;

        // Match.
        const uint32_t offset = uint32_t(ip[0]) | uint32_t(ip[1]) << 8;
        ip += 2;
        if (offset == 0) return -4;
        uint32_t matchLength = token & 15;
        if (matchLength == 15 && !ReadLength(ip, iend, &matchLength)) return -5;
        matchLength += kMinMatch;
        // The block's last bytes are always literals.
        if (size_t(matchLength) + kLastLiterals > static_cast<size_t>(oend - op)) return -6;

        const size_t produced = op - output;
        if (offset > produced) {
            // The match starts in the previous block's bytes.
            const size_t back = offset - produced;
            if (back > dictionarySize) return -7;
            const uint8_t* from = dictionary + dictionarySize - back;
            const size_t fromDictionary = std::min<size_t>(back, matchLength);
            std::memcpy(op, from, fromDictionary);
            op += fromDictionary;
            matchLength -= static_cast<uint32_t>(fromDictionary);
            for (const uint8_t* m = output; matchLength > 0; --matchLength) *op++ = *m++;
            continue;
        }
        const uint8_t* match = op - offset;
        if (offset >= 16 && matchLength <= 18 && static_cast<size_t>(oend - op) >= 32) {
            // Short far matches: two fixed copies that never overlap what they read.
            std::memcpy(op, match, 16);
            std::memcpy(op + 16, match + 16, 2);
            op += matchLength;
        } else if (offset >= matchLength) {
            std::memcpy(op, match, matchLength);
            op += matchLength;
        } else if (offset >= 8) {
            // Copies of 8 bytes never read what they have not written yet.
            uint8_t* const end = op + matchLength;
            while (op + 8 <= end) {
                std::memcpy(op, match, 8);
                op += 8;
                match += 8;
            }
            while (op < end) *op++ = *match++;
        } else {
            for (uint8_t* const end = op + matchLength; op < end;) *op++ = *match++;
        }
    }
}

ResultCode LZ4Decode::Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                              bool final) {
    const uint32_t available = *inputSize;
    const uint32_t room = *outputSize;
    uint32_t consumed = 0;
    uint32_t produced = 0;
    *inputSize = 0;
    *outputSize = 0;
    ResultCode result = E_SUCCESS;
    for (bool progress = true; progress && result == E_SUCCESS;) {
        progress = false;
        const uint32_t wanted = m_blockSize ? m_blockSize + m_blockSize / 255 + 16 : HEADER_SIZE;
        if (m_inputSize < wanted && consumed < available) {
            const uint32_t n = std::min(wanted - m_inputSize, available - consumed);
            std::memcpy(m_input + m_inputSize, input + consumed, n);
            m_inputSize += n;
            consumed += n;
            progress = true;
        }
        uint32_t& undelivered = m_outputSize[m_current];
        if (undelivered > 0 && produced < room) {
            const uint32_t n = std::min(undelivered, room - produced);
            if (output) {
                std::memcpy(output + produced, m_output[m_current] + (m_outputLength[m_current] - undelivered), n);
            }
            undelivered -= n;
            produced += n;
            progress = true;
            if (undelivered == 0) m_current ^= 1;
        }
        if (m_outputSize[m_current] > 0 || m_inputSize == 0) break;
        if (m_inputSize < wanted && !final) continue;

        if (m_blockSize == 0) {
            if (m_inputSize < HEADER_SIZE) {
                result = Error("truncated LZ4 stream");
                break;
            }
            if (m_input[0] != 1) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                      "unsupported LZ4 stream version %d")
                    << int(m_input[0]);
                result = E_DATA_ERROR;
                break;
            }
            const uint32_t shift = m_input[9];
            if (shift > 31) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                      "invalid LZ4 block size shift value %d")
                    << int(shift);
                result = E_DATA_ERROR;
                break;
            }
            const uint32_t blockSize = 1u << shift;
            if (blockSize < 1024 || blockSize > MAX_BLOCK) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "invalid LZ4 block size %d")
                    << blockSize;
                result = E_DATA_ERROR;
                break;
            }
            m_total = 0;
            for (int i = 1; i <= 8; ++i) m_total = m_total << 8 | m_input[i];
            m_blockSize = blockSize;
            m_inputSize -= HEADER_SIZE;
            std::memmove(m_input, m_input + HEADER_SIZE, m_inputSize);
            progress = true;
            continue;
        }

        // The previous block, in the other buffer, is the dictionary of this one.
        const uint32_t other = m_current ^ 1;
        uint32_t used = 0;
        const int decoded = LZ4DecodeBlock(m_output[other], m_outputLength[other], m_input, m_inputSize,
                                           m_output[m_current], m_blockSize, &used);
        if (decoded < 0) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "LZ4 decompression error (%d)")
                << decoded;
            result = E_DATA_ERROR;
            break;
        }
        if (used == 0) {
            result = Error("LZ4 input sequence too long");
            break;
        }
        if (decoded == 0) {
            result = Error("LZ4 empty output block");
            break;
        }
        m_inputSize -= used;
        std::memmove(m_input, m_input + used, m_inputSize);
        const uint64_t expected = std::min<uint64_t>(m_blockSize, m_total - m_decoded);
        if (static_cast<uint64_t>(decoded) != expected) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "output block size mismatch (expected %d, actual %d)")
                << expected << decoded;
            result = E_DATA_ERROR;
            break;
        }
        m_outputLength[m_current] = static_cast<uint32_t>(decoded);
        m_outputSize[m_current] = static_cast<uint32_t>(decoded);
        m_decoded += static_cast<uint64_t>(decoded);
        progress = true;
    }
    *inputSize = consumed;
    *outputSize = produced;
    return result;
}

}  // namespace vesp
