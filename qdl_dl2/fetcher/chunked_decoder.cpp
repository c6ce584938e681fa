#include "qdl_dl2/fetcher/chunked_decoder.h"

#include <algorithm>
#include <cstring>

#include "qdl_base/source/base/text_utils.h"

namespace qdl {

namespace {
constexpr size_t kMaxSizeDigits = 16;
}

bool HTTPChunkedDecoder::IsDone() const { return m_lastChunk && ChunkComplete() && m_crlfCount == 4; }

HTTPChunkedDecoder::LineResult HTTPChunkedDecoder::ParseChunkHeader() {
    const char* line = m_buffer;
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', m_bufferOffset));
    if (!lf) {
        // A full buffer without a line end can never complete: reject it instead of stalling.
        return m_bufferOffset >= kLineBufferSize ? LineResult::kFailed : LineResult::kIncomplete;
    }
    const char* p = line;
    while (p < lf && IsSpace(*p)) ++p;
    const char* digitsStart = p;
    while (p < lf && *p == '0') ++p;
    const char* significant = p;
    uint64_t size = 0;
    while (p < lf && IsHexDigit(*p)) {
        if (static_cast<size_t>(p - significant) == kMaxSizeDigits) return LineResult::kFailed;
        size = size << 4 | static_cast<uint64_t>(HexDigitValue(*p));
        ++p;
    }
    // At least one digit: a line of white space alone is no last chunk.
    if (p == digitsStart) return LineResult::kFailed;
    while (p < lf && IsSpace(*p)) ++p;
    if (p != lf && *p != ';') return LineResult::kFailed;

    m_chunkSize = size;
    m_chunkOffset = 0;
    m_lastChunk = size == 0;
    const size_t lineLength = static_cast<size_t>(lf - line) + 1;
    m_bufferOffset -= static_cast<uint32_t>(lineLength);
    std::memmove(m_buffer, m_buffer + lineLength, m_bufferOffset);
    if (!m_lastChunk) m_crlfCount = 0;
    return LineResult::kParsed;
}

bool HTTPChunkedDecoder::Decode(const void* input, size_t* inputSize, void* output, size_t* outputSize, bool final) {
    const char* in = static_cast<const char*>(input);
    char* out = static_cast<char*>(output);
    const size_t available = *inputSize;
    const size_t room = *outputSize;
    size_t consumed = 0, produced = 0;
    const auto finish = [&](bool result) {
        *inputSize = consumed;
        *outputSize = produced;
        return result;
    };

    for (;;) {
        const size_t consumedBefore = consumed, producedBefore = produced;
        if (m_crlfCount == 4) return finish(m_lastChunk);

        // The chunk-size line; the bytes after it go back to the input.
        if (!m_lastChunk && ChunkComplete() && m_crlfCount == 2) {
            const size_t count = std::min(kLineBufferSize - m_bufferOffset, available - consumed);
            if (count > 0) {
                std::memcpy(m_buffer + m_bufferOffset, in + consumed, count);
                m_bufferOffset += static_cast<uint32_t>(count);
                consumed += count;
                const LineResult line = ParseChunkHeader();
                if (line == LineResult::kFailed) return finish(false);
                if (line == LineResult::kParsed) {
                    consumed -= m_bufferOffset;
                    m_bufferOffset = 0;
                }
            }
        }

        // Chunk data, copied once.
        if (!ChunkComplete() && consumed < available) {
            const uint64_t rest = m_chunkSize - m_chunkOffset;
            const size_t count = static_cast<size_t>(std::min<uint64_t>({room - produced, rest, available - consumed}));
            std::memcpy(out + produced, in + consumed, count);
            produced += count;
            consumed += count;
            m_chunkOffset += count;
        }

        // Line ends: a bare LF counts as a whole one. After a data chunk only its own line end is
        // read here; what follows is the next size line, however the input was split.
        if (ChunkComplete() && m_bufferOffset == 0 && consumed < available) {
            const uint32_t lineEnds = m_lastChunk ? 4 : 2;
            while (m_crlfCount < lineEnds && consumed < available) {
                const char c = in[consumed];
                if (c == '\r') {
                    if (m_crlfCount % 2 == 1) return finish(false);
                    m_crlfCount += 1;
                } else if (c == '\n') {
                    m_crlfCount += m_crlfCount % 2 == 1 ? 1 : 2;
                } else if (!m_lastChunk && m_crlfCount < 2) {
                    // Chunk data must end with its line end; nothing else could read this byte.
                    return finish(false);
                } else {
                    break;
                }
                ++consumed;
            }
            if (m_crlfCount == 4) return finish(m_lastChunk);
        }

        // A trailer field after the last chunk is skipped up to its line end.
        if (m_lastChunk && m_bufferOffset == 0) {
            while (consumed < available && in[consumed] != '\r' && in[consumed] != '\n') {
                m_crlfCount = 0;
                ++consumed;
            }
        }

        if (final && consumed == available) return finish(IsDone());
        if (consumed == consumedBefore && produced == producedBefore) return finish(true);
    }
}

}  // namespace qdl
