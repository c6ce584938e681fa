// Stream decoders of response bodies, and the decoder of the HTTP/1.1 chunked coding, which
// removes the chunk framing and hands on the payload. It accepts any split of the input and
// keeps at most one partial chunk-size line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdl {

class Coder {
public:
    virtual ~Coder() = default;
    // On entry *inputSize and *outputSize give the input available and the output room; on return
    // the input consumed and the output produced. False when the coded stream is malformed. final
    // says that no input follows this call.
    virtual bool Decode(const void* input, size_t* inputSize, void* output, size_t* outputSize, bool final) = 0;
    virtual bool IsDone() const = 0;
    virtual bool IsFinished() const = 0;
};

// One body per decoder. Rejected: a size line without hex digits, with more than 16 significant
// digits, with anything but white space or an extension after the digits, or longer than the
// 256-byte line buffer; chunk data not followed by its line end; two CRs where a line end is
// expected; and a final call that leaves the body incomplete. An empty line straight after a
// chunk's data line end is an empty size line, so it fails too.
class HTTPChunkedDecoder : public Coder {
public:
    static constexpr size_t kLineBufferSize = 256;

    bool Decode(const void* input, size_t* inputSize, void* output, size_t* outputSize, bool final) override;
    // The last chunk and its final line end have been read.
    bool IsDone() const override;
    bool IsFinished() const override { return IsDone(); }

private:
    enum class LineResult { kFailed, kIncomplete, kParsed };
    LineResult ParseChunkHeader();
    bool ChunkComplete() const { return m_chunkOffset == m_chunkSize; }

    char m_buffer[kLineBufferSize];
    uint32_t m_bufferOffset = 0;
    uint64_t m_chunkSize = 0;
    uint64_t m_chunkOffset = 0;
    bool m_lastChunk = false;
    // 0 in or right after chunk data, 1 its CR seen, 2 a size line expected (or, after the last
    // chunk, the final line), 3 the final CR seen, 4 the body complete.
    uint32_t m_crlfCount = 2;
};

}  // namespace qdl
