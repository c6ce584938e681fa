// The decoder's stages and the pools they come from: the frame stage with its block table, the
// compression stage (zlib and the LZ4 stream), the encryption stage over an inner block decoder,
// the chunked free lists, and the static slot areas that serve zlib's inflate windows.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <mutex>

#include "qdl_vesp/include/game/vesp/coder_crypt.h"
#include "qdl_vesp/include/game/vesp/decoder.h"

namespace vesp {

// Process-wide pool of T, in chunks of 32 elements; a chunk goes back to the heap as soon as
// none of its elements is in use.
template <class T>
class FreeList {
public:
    static constexpr uint32_t CHUNK_ELEMENTS = 32;

    template <class... Args>
    T* Alloc(Args&&... args) {
        Slot* slot;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_head) AddChunk();
            slot = m_head;
            m_head = slot->next;
            ++slot->chunk->use;
        }
        Chunk* chunk = slot->chunk;
        T* element = new (slot->storage) T(std::forward<Args>(args)...);
        // The chunk link sits behind the element's own bytes, so it survives construction.
        slot->chunk = chunk;
        return element;
    }

    void Free(T* element) {
        if (!element) return;
        Slot* slot = reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(element) - offsetof(Slot, storage));
        element->~T();
        std::lock_guard<std::mutex> lock(m_mutex);
        Chunk* chunk = slot->chunk;
        if (--chunk->use == 0) {
            ReleaseChunk(chunk);
        } else {
            slot->next = m_head;
            m_head = slot;
        }
    }

    size_t ChunkCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (Chunk* c = m_blocks; c; c = c->nextChunk) ++n;
        return n;
    }

private:
    struct Chunk;
    struct Slot {
        union {
            Slot* next;  // while free
            alignas(T) unsigned char storage[sizeof(T)];
        };
        Chunk* chunk;
    };
    struct Chunk {
        Slot slots[CHUNK_ELEMENTS];
        Chunk* nextChunk;
        uint32_t use;
    };

    void AddChunk() {
        Chunk* chunk = new Chunk;
        chunk->use = 0;
        for (uint32_t i = 0; i < CHUNK_ELEMENTS; ++i) {
            chunk->slots[i].chunk = chunk;
            chunk->slots[i].next = i + 1 < CHUNK_ELEMENTS ? &chunk->slots[i + 1] : m_head;
        }
        m_head = &chunk->slots[0];
        chunk->nextChunk = m_blocks;
        m_blocks = chunk;
    }

    void ReleaseChunk(Chunk* chunk) {
        for (Chunk** link = &m_blocks; *link; link = &(*link)->nextChunk) {
            if (*link == chunk) {
                *link = chunk->nextChunk;
                break;
            }
        }
        for (Slot** link = &m_head; *link;) {
            if ((*link)->chunk == chunk) {
                *link = (*link)->next;
            } else {
                link = &(*link)->next;
            }
        }
        delete chunk;
    }

    std::mutex m_mutex;
    Chunk* m_blocks = nullptr;
    Slot* m_head = nullptr;
};

class DecoderFrame final : public DecoderStage {
public:
    struct BlockInfo {
        uint32_t m_rawSize = 0;
        uint32_t m_logicalSize = 0;
        uint8_t m_md5[16] = {};
        Decoder* m_decoder = nullptr;
    };

    DecoderFrame(IKeyService* keyService, uint32_t keyContext);
    ~DecoderFrame();

    // 0 with *frame and *headerSize, 0 with *needed > 0, or E_DATA_ERROR (logged).
    static ResultCode ParseFrameHeader(const uint8_t* bytes, uint32_t count, DecoderFrame** frame,
                                       uint32_t* headerSize, uint32_t* needed, IKeyService* keyService,
                                       uint32_t keyContext);

    ResultCode Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                       uint32_t flags) override;
    // Encoded position (from the first block) for decoded offset target.
    ResultCode Seek(uint64_t* inputOffset, uint64_t target, uint32_t flags);
    void SetNoVerify() override { m_noVerify = true; }
    void SetRetain(bool retain) override { m_retain = retain; }
    void Release() override;

    uint64_t GetTotalRawSize() const { return IsSized() ? m_totalRawSize : ~0ull; }
    uint64_t GetTotalLogicalSize() const { return IsSized() ? m_totalLogicalSize : ~0ull; }
    bool IsSized() const { return m_sized; }
    bool IsBlockBoundary(uint64_t input, uint64_t output) const;
    void SetNested(bool nested) { m_isNested = nested; }
    bool IsNested() const { return m_isNested; }
    uint32_t BlockCount() const { return m_blockCount; }

    static FreeList<DecoderFrame>& Pool();

private:
    uint32_t FindCurrentBlock();
    uint32_t FindBlockByOutput(uint64_t target, uint64_t* encodedBase, uint64_t* decodedBase) const;
    Decoder* CreateKeyedBlockDecoder(uint32_t index);
    void CheckWholeBlocksAhead(const uint8_t* input, uint32_t available, uint32_t room);
    Decoder* UnsizedBlockDecoder();
    ResultCode ProcessUnsized(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                              uint32_t flags);

    BlockInfo* m_blocks = nullptr;
    uint32_t m_blockCount = 0;
    uint64_t m_totalRawSize = 0;
    uint64_t m_totalLogicalSize = 0;
    uint64_t m_blocksRawSize = 0;  // the encoded bytes after the header
    uint64_t m_encodedPosition = 0;
    uint64_t m_decodedPosition = 0;
    uint32_t m_currentBlock = 0;
    uint64_t m_currentEncodedBase = 0;
    uint64_t m_currentDecodedBase = 0;
    IKeyService* m_keyService;
    uint32_t m_keyContext;
    bool m_sized = false;
    bool m_isNested = false;
    bool m_retain = false;
    bool m_noVerify = false;
};

enum DecompressMode : uint32_t {
    DECOMPRESS_NONE = 0,
    DECOMPRESS_ZLIB = 1,
    DECOMPRESS_LZ4 = 2,
};

// The LZ4 stream of a '4' block: version 1, total decoded size (u64 BE), block size shift, then
// linked LZ4 blocks of 2^shift decoded bytes (the last one shorter).
class LZ4Decode {
public:
    static constexpr uint32_t HEADER_SIZE = 10;
    static constexpr uint32_t MAX_BLOCK = 65536;
    static constexpr uint32_t INPUT_CAPACITY = MAX_BLOCK + MAX_BLOCK / 255 + 16;

    ResultCode Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize, bool final);
    // Header read, every byte decoded and delivered.
    bool IsComplete() const {
        return m_blockSize != 0 && m_decoded == m_total && m_outputSize[m_current] == 0;
    }

private:
    uint64_t m_total = 0;
    uint64_t m_decoded = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_inputSize = 0;
    uint32_t m_outputSize[2] = {};    // undelivered bytes of each buffer
    uint32_t m_outputLength[2] = {};  // decoded bytes each buffer holds
    uint32_t m_current = 0;
    uint8_t m_input[INPUT_CAPACITY];
    uint8_t m_output[2][MAX_BLOCK];
};

// One LZ4 block from input (which may run past the block) into output of capacity bytes, the
// dictionary (the previous block's bytes, may be empty) in front of it. The decoded count, or a
// negative number for a malformed block; *consumed the block's input length.
int LZ4DecodeBlock(const uint8_t* dictionary, uint32_t dictionarySize, const uint8_t* input, uint32_t inputSize,
                   uint8_t* output, uint32_t capacity, uint32_t* consumed);

class DecoderZ final : public DecoderStage {
public:
    explicit DecoderZ(DecompressMode mode) : m_mode(mode) {}
    ~DecoderZ() { End(); }

    ResultCode Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                       uint32_t flags) override;
    void Reset();
    void End();
    void Release() override;
    bool IsInitialised() const { return m_initialised; }
    // zlib mode, before the first Process: the stream's header is checked and its Adler-32 value
    // read past, but not computed or compared (the block's digest covers the stream).
    void SkipStreamCheck() { m_skipStreamCheck = true; }

    static FreeList<DecoderZ>& Pool();

private:
    void Init();
    ResultCode Run(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize, bool final,
                   bool discarding);

    DecompressMode m_mode;
    z_stream m_stream{};
    LZ4Decode* m_lz4 = nullptr;
    bool m_initialised = false;
    bool m_skipStreamCheck = false;
};

class DecoderCrypt final : public DecoderStage {
public:
    DecoderCrypt(IKeyService* keyService, uint32_t keyContext);
    ~DecoderCrypt();

    // From the 'E' on: 0 with a stage, 0 with *needed > 0, E_MISSING_CRYPTKEY with a stage whose
    // key is missing, E_DATA_ERROR, or E_FAILURE for a key over 16 bytes.
    static ResultCode ParseCryptHeader(const uint8_t* bytes, uint32_t count, DecoderCrypt** stage,
                                       uint32_t* headerSize, uint32_t* needed, IKeyService* keyService,
                                       uint32_t keyContext);

    ResultCode Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                       uint32_t flags) override;
    ResultCode Seek(uint64_t* inputOffset, uint64_t target, uint32_t flags);
    void Reset();
    void SetBlockIndex(uint32_t index);
    void SetNoVerify() override;
    void SetRetain(bool retain) override;
    void Release() override { delete this; }
    CoderAlgorithm Algorithm() const { return m_coder.m_algorithm; }

private:
    Decoder* NewInnerDecoder() const;

    CoderCrypt m_coder;
    uint32_t m_headerSize = 0;
    Decoder* m_decoder = nullptr;
    IKeyService* m_keyService;
    uint32_t m_keyContext;
    bool m_retain = false;
    bool m_noVerify = false;
};

// zlib's allocation callbacks: 32 KiB and 64 KiB requests from static slots while free.
void* DecoderZAlloc(void* opaque, unsigned items, unsigned size);
void DecoderZFree(void* opaque, void* pointer);
// Slots in use of the 32 KiB and the 64 KiB area.
uint32_t ZlibSlotsInUse(uint32_t slotSize);

}  // namespace vesp
