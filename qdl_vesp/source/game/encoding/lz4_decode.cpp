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
// Room a run needs past its end for the whole-step copies (the widest step overruns by 15 bytes,
// a short repeat by 8 + 7).
constexpr size_t kCopyStep = 32;
// For a repeat of period p < 8: the smallest multiple of p that is at least 8.
// Bytes of input and output room that let a sequence take the short form: token, 14 literals,
// offset, and copies of 16 and 18 bytes.
constexpr ptrdiff_t kFastInput = 32;
constexpr ptrdiff_t kFastOutput = 64;
constexpr uint32_t kPeriodStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};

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

// Copies length bytes in whole 16-byte steps; the caller has room for 15 more on both sides.
inline void CopySteps(uint8_t* op, const uint8_t* from, size_t length) {
    uint8_t* const end = op + length;
    do {
        std::memcpy(op, from, 16);
        op += 16;
        from += 16;
    } while (op < end);
}

}  // namespace

int LZ4DecodeBlock(const uint8_t* dictionary, uint32_t dictionarySize, const uint8_t* input, uint32_t inputSize,
                   uint8_t* output, uint32_t capacity, uint32_t* consumed) {
    const uint8_t* ip = input;
    const uint8_t* const iend = input + inputSize;
    uint8_t* op = output;
    uint8_t* const oend = output + capacity;
    *consumed = 0;
    // A dictionary that ends where the output begins is read as one run of bytes with it.
    const uint8_t* const low = dictionary && dictionary + dictionarySize == output ? dictionary : output;
    for (;;) {
        // Most sequences are a short run and a short match well inside this block's bytes, far
        // from either end: fixed copies, no length bytes, none of the end rules can apply.
        if (iend - ip >= kFastInput && oend - op >= kFastOutput) {
            const uint32_t token = *ip;
            const uint32_t length = token >> 4;
            const uint32_t matchLength = token & 15;
            if (length < 15) {
                std::memcpy(op, ip + 1, 16);
                const uint8_t* const at = ip + 1 + length;
                const uint32_t offset = uint32_t(at[0]) | uint32_t(at[1]) << 8;
                uint8_t* const to = op + length;
                if (offset >= 8 && offset <= static_cast<size_t>(to - low)) {
                    if (matchLength < 15) {
                        // 8-byte steps: with 8 or more bytes between them no read overlaps a write.
                        const uint8_t* const from = to - offset;
                        std::memcpy(to, from, 8);
                        std::memcpy(to + 8, from + 8, 8);
                        std::memcpy(to + 16, from + 16, 2);
                        op = to + matchLength + kMinMatch;
                        ip = at + 2;
                        continue;
                    }
                    // A long match: its length bytes, then 16-byte steps where there is room.
                    const uint8_t* next = at + 2;
                    uint32_t longLength = matchLength;
                    if (!ReadLength(next, iend, &longLength)) return -5;
                    longLength += kMinMatch;
                    const size_t room = static_cast<size_t>(oend - to);
                    if (size_t(longLength) + kLastLiterals > room) return -6;
                    if (size_t(longLength) + kCopyStep <= room) {
                        const uint8_t* from = to - offset;
                        if (offset >= 16) {
                            CopySteps(to, from, longLength);
                        } else {
                            for (uint8_t* o = to; o < to + longLength; o += 8, from += 8) std::memcpy(o, from, 8);
                        }
                    } else {
                        const uint8_t* from = to - offset;
                        if (offset >= longLength) {
                            std::memcpy(to, from, longLength);
                        } else {
                            for (uint8_t* o = to; o < to + longLength;) *o++ = *from++;
                        }
                    }
                    op = to + longLength;
                    ip = next;
                    continue;
                }
            }
        }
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
        if (inLeft >= length + kCopyStep && outLeft >= length + kCopyStep) {
            // Whole 16-byte steps: the bytes written past the run lie inside the output and are
            // written again by what follows.
            CopySteps(op, ip, length);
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
        const size_t room = static_cast<size_t>(oend - op);
        if (size_t(matchLength) + kLastLiterals > room) return -6;

        const size_t produced = op - low;
        if (offset > produced) {
            // The match starts in the previous block's bytes (held apart from the output).
            const size_t back = offset - produced;
            if (low != output || back > dictionarySize) return -7;
            const uint8_t* from = dictionary + dictionarySize - back;
            const size_t fromDictionary = std::min<size_t>(back, matchLength);
            std::memcpy(op, from, fromDictionary);
            op += fromDictionary;
            matchLength -= static_cast<uint32_t>(fromDictionary);
            for (const uint8_t* m = output; matchLength > 0; --matchLength) *op++ = *m++;
            continue;
        }
        const uint8_t* match = op - offset;
        uint8_t* const end = op + matchLength;
        if (room < size_t(matchLength) + kCopyStep) {
            // Near the block's end: exact copies only.
            if (offset >= matchLength) {
                std::memcpy(op, match, matchLength);
                op = end;
            } else {
                while (op < end) *op++ = *match++;
            }
            continue;
        }
        if (offset >= 16) {
            // Each 16-byte read lies wholly behind what is being written.
            CopySteps(op, match, matchLength);
        } else {
            if (offset < 8) {
                // A short repeat: its first 8 bytes one by one, then 8-byte steps from a
                // whole number of periods back, at least 8 bytes behind.
                for (int i = 0; i < 8; ++i) op[i] = match[i];
                match = op + 8 - kPeriodStep[offset];
                op += 8;
            }
            for (; op < end; op += 8, match += 8) std::memcpy(op, match, 8);
        }
        op = end;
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
    uint32_t staged = 0;  // bytes of this call's input copied into m_input
    const uint8_t* placed = nullptr;  // the last block decoded straight into output, if any
    uint32_t placedLength = 0;
    for (bool progress = true; progress && result == E_SUCCESS;) {
        progress = false;
        const uint32_t wanted = m_blockSize ? m_blockSize + m_blockSize / 255 + 16 : HEADER_SIZE;
        const uint32_t left = available - consumed;
        // A block whose bytes all lie in the caller's input is decoded where it lies.
        const bool direct = m_inputSize == 0 && m_blockSize != 0 && left > 0 && (left >= wanted || final);
        if (!direct && m_inputSize < wanted && consumed < available) {
            const uint32_t n = std::min(wanted - m_inputSize, left);
            std::memcpy(m_input + m_inputSize, input + consumed, n);
            m_inputSize += n;
            consumed += n;
            staged += n;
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
        if (m_outputSize[m_current] > 0 || (m_inputSize == 0 && !direct)) break;
        if (!direct && m_inputSize < wanted && !final) continue;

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

        // The previous block is the dictionary of this one: in the other buffer, or where it was
        // just decoded in the caller's output. A block the caller has room for is decoded there.
        const uint32_t other = m_current ^ 1;
        const bool inPlace = output != nullptr && room - produced >= m_blockSize;
        if (!inPlace && placed) {
            std::memcpy(m_output[other], placed, placedLength);
            m_outputLength[other] = placedLength;
            placed = nullptr;
        }
        const uint8_t* const dictionary = placed ? placed : m_output[other];
        const uint32_t dictionarySize = placed ? placedLength : m_outputLength[other];
        uint8_t* const target = inPlace ? output + produced : m_output[m_current];
        uint32_t used = 0;
        const uint8_t* const source = direct ? input + consumed : m_input;
        const uint32_t held = direct ? std::min(wanted, available - consumed) : m_inputSize;
        const int decoded = LZ4DecodeBlock(dictionary, dictionarySize, source, held, target, m_blockSize, &used);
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
        if (direct) {
            consumed += used;
        } else {
            m_inputSize -= used;
            if (m_inputSize <= staged && produced < room) {
                // What is left came from this call's input: hand it back rather than move it, so
                // the next block is decoded in place (the output delivered next keeps the call
                // making progress).
                consumed -= m_inputSize;
                staged -= m_inputSize;
                m_inputSize = 0;
            } else {
                std::memmove(m_input, m_input + used, m_inputSize);
            }
        }
        const uint64_t expected = std::min<uint64_t>(m_blockSize, m_total - m_decoded);
        if (static_cast<uint64_t>(decoded) != expected) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "output block size mismatch (expected %d, actual %d)")
                << expected << decoded;
            result = E_DATA_ERROR;
            break;
        }
        m_decoded += static_cast<uint64_t>(decoded);
        progress = true;
        if (inPlace) {
            placed = target;
            placedLength = static_cast<uint32_t>(decoded);
            produced += placedLength;
            continue;
        }
        m_outputLength[m_current] = static_cast<uint32_t>(decoded);
        m_outputSize[m_current] = static_cast<uint32_t>(decoded);
    }
    if (placed) {
        // The next call's dictionary: the last block this call decoded in the caller's output.
        std::memcpy(m_output[m_current ^ 1], placed, placedLength);
        m_outputLength[m_current ^ 1] = placedLength;
    }
    *inputSize = consumed;
    *outputSize = produced;
    return result;
}

}  // namespace vesp
