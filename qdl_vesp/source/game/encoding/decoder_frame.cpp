/*
 * Decodes a frame: a header, usually with a table of blocks, followed by the blocks, each handled
 * by its own Decoder. ParseFrameHeader turns the table into BlockInfo entries; a header size of
 * zero means no table and one block of unknown size, which takes separate paths in Process and
 * Seek. Progress is kept as an encoded and a decoded position, both counted from the first block,
 * plus the current block and its two base offsets. FindCurrentBlock derives the block from the
 * positions, Process advances them and Seek sets them, so these fields must change together.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/source/game/encoding/block_digests.h"
#include "qdl_vesp/source/game/encoding/decoder_stages.h"

namespace vesp {

namespace {

const char kChannel[] = "Decoder";

inline uint32_t Load32BE(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// ParseFrameHeader takes frames from this one shared pool and Release puts them back, so a frame
// is given up through Release and not with delete.
FreeList<DecoderFrame>& DecoderFrame::Pool() {
    static FreeList<DecoderFrame> pool;
    return pool;
}

DecoderFrame::DecoderFrame(IKeyService* keyService, uint32_t keyContext)
    : m_keyService(keyService), m_keyContext(keyContext) {}

DecoderFrame::~DecoderFrame() {
    // Decoders are created on demand, so entries never reached hold null, which delete accepts.
    for (uint32_t i = 0; i < m_blockCount; ++i) delete m_blocks[i].m_decoder;
    delete[] m_blocks;
}

void DecoderFrame::Release() { Pool().Free(this); }

// E_SUCCESS with a null *frame asks for more input: call again with at least *needed bytes. A bad
// header gives E_DATA_ERROR as soon as the bytes at hand show it.
ResultCode DecoderFrame::ParseFrameHeader(const uint8_t* bytes, uint32_t count, DecoderFrame** frame,
                                          uint32_t* headerSize, uint32_t* needed, IKeyService* keyService,
                                          uint32_t keyContext) {
    *frame = nullptr;
    *needed = 0;
    if (count < 8) {
        *needed = 8;
        return E_SUCCESS;
    }
    if (std::memcmp(bytes, "VRBK", 4) != 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                              "frame header mismatch (bad VRBK file)");
        return E_DATA_ERROR;
    }
    const uint32_t size = Load32BE(bytes + 4);
    uint32_t blocks = 1;
    if (size != 0) {
        if (count < 12) {
            *needed = 12;
            return E_SUCCESS;
        }
        blocks = uint32_t(bytes[9]) << 16 | uint32_t(bytes[10]) << 8 | bytes[11];
        if (bytes[8] != 0x0F || blocks == 0) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__, "bad table format 0x%x")
                << unsigned(bytes[8]);
            return E_DATA_ERROR;
        }
        // The 12 fixed bytes and 24 per block must add up exactly, so two blocks need a size of
        // 60. This ties the block count to the size, and the wait for that many bytes below then
        // covers each table read.
        if (uint64_t(size) != 12 + 24ull * blocks) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__, "header size mismatch");
            return E_DATA_ERROR;
        }
        if (count < size) {
            *needed = size;
            return E_SUCCESS;
        }
    }
    // The table is allocated only once its bytes have arrived, so a large block count alone cannot
    // cause a large allocation.
    BlockInfo* table = new (std::nothrow) BlockInfo[blocks];
    if (!table) return E_FAILURE;
    DecoderFrame* result = Pool().Alloc(keyService, keyContext);
    result->m_blocks = table;
    result->m_blockCount = blocks;
    result->m_sized = size != 0;
    if (size != 0) {
        result->m_totalRawSize = size;
        for (uint32_t i = 0; i < blocks; ++i) {
            const uint8_t* entry = bytes + 12 + 24 * i;
            table[i].m_rawSize = Load32BE(entry);
            table[i].m_logicalSize = Load32BE(entry + 4);
            std::memcpy(table[i].m_md5, entry + 8, 16);
            result->m_blocksRawSize += table[i].m_rawSize;
            result->m_totalLogicalSize += table[i].m_logicalSize;
        }
        // The total covers header and blocks: a 60-byte header with blocks of 100 and 50 raw bytes
        // gives 210, while m_blocksRawSize stays 150.
        result->m_totalRawSize += result->m_blocksRawSize;
    }
    *frame = result;
    *headerSize = size != 0 ? size : 8;
    return E_SUCCESS;
}

// Both offsets must meet at the same block end. With raw sizes 100 and 50 and logical sizes 300
// and 80, (100, 300) and (150, 380) are boundaries, but (100, 380) is not.
bool DecoderFrame::IsBlockBoundary(uint64_t input, uint64_t output) const {
    if (input == 0 && output == 0) return true;
    uint64_t encoded = 0;
    uint64_t decoded = 0;
    for (uint32_t i = 0; i < m_blockCount; ++i) {
        encoded += m_blocks[i].m_rawSize;
        decoded += m_blocks[i].m_logicalSize;
        if (encoded == input && decoded == output) return true;
        // Equality does not end the search, since a following block with no raw bytes ends at the
        // same encoded offset but may end at another decoded one.
        if (encoded > input) break;
    }
    return false;
}

// Returns the block's existing decoder with its progress, or makes one keyed by the table digest
// and sizes. The table entry owns it, so callers must not delete it.
Decoder* DecoderFrame::CreateKeyedBlockDecoder(uint32_t index) {
    BlockInfo& block = m_blocks[index];
    if (block.m_decoder) return block.m_decoder;
    Decoder* decoder = new Decoder(Decoder::BlockTag{}, m_keyService, m_keyContext);
    decoder->SetEKey(KeyRef{block.m_md5, 16}, block.m_rawSize, block.m_logicalSize);
    decoder->SetBlockIndex(index);
    if (m_retain) decoder->SetRetain(true);
    if (m_noVerify) decoder->SetNoVerify();
    block.m_decoder = decoder;
    return decoder;
}

// Without a table there is no digest or size to give the decoder, so it gets only the retain and
// no-verify settings.
Decoder* DecoderFrame::UnsizedBlockDecoder() {
    BlockInfo& block = m_blocks[0];
    if (!block.m_decoder) {
        block.m_decoder = new Decoder(Decoder::BlockTag{}, m_keyService, m_keyContext);
        if (m_retain) block.m_decoder->SetRetain(true);
        if (m_noVerify) block.m_decoder->SetNoVerify();
    }
    return block.m_decoder;
}

// Moves the current block and its bases to match the positions, and returns m_blockCount once all
// blocks are done. With raw sizes 100 and 50 and logical sizes 300 and 80, encoded position 120
// and decoded position 310 give block 1 with bases 100 and 300.
uint32_t DecoderFrame::FindCurrentBlock() {
    if (!m_sized) return 0;
    // The walk below only goes forward, so a position before the current block restarts it from
    // the first.
    if (m_encodedPosition < m_currentEncodedBase) {
        m_currentBlock = 0;
        m_currentEncodedBase = 0;
        m_currentDecodedBase = 0;
    }
    while (m_currentBlock < m_blockCount &&
           m_encodedPosition >= m_currentEncodedBase + m_blocks[m_currentBlock].m_rawSize) {
        m_currentEncodedBase += m_blocks[m_currentBlock].m_rawSize;
        m_currentDecodedBase += m_blocks[m_currentBlock].m_logicalSize;
        ++m_currentBlock;
    }
    // A block that has taken all its input may still owe output.
    if (m_currentBlock > 0 && m_decodedPosition < m_currentDecodedBase) {
        --m_currentBlock;
        m_currentEncodedBase -= m_blocks[m_currentBlock].m_rawSize;
        m_currentDecodedBase -= m_blocks[m_currentBlock].m_logicalSize;
    }
    return m_currentBlock;
}

// Finds the block that holds the decoded byte at target, passing over blocks without output. For
// logical sizes 300 and 80, target 299 is in block 0 and target 300 in block 1. A target at or
// past the end returns m_blockCount, which is no valid index; Seek handles those targets before
// calling.
uint32_t DecoderFrame::FindBlockByOutput(uint64_t target, uint64_t* encodedBase, uint64_t* decodedBase) const {
    uint64_t encoded = 0;
    uint64_t decoded = 0;
    uint32_t i = 0;
    for (; i < m_blockCount; ++i) {
        if (decoded + m_blocks[i].m_logicalSize > target) break;
        encoded += m_blocks[i].m_rawSize;
        decoded += m_blocks[i].m_logicalSize;
    }
    *encodedBase = encoded;
    *decodedBase = decoded;
    return i;
}

ResultCode DecoderFrame::ProcessUnsized(const uint8_t* input, uint32_t* inputSize, uint8_t* output,
                                        uint32_t* outputSize, uint32_t flags) {
    Decoder* block = UnsizedBlockDecoder();
    uint64_t wanted = 0;
    ResultCode result = block->Seek(&wanted, m_decodedPosition, 0);
    if (!IsFatalResult(result)) result = block->Process(input, inputSize, output, outputSize, flags);
    // A failed decoder is dropped and its pointer cleared, so the next call builds a new one and
    // the destructor does not delete it twice. The positions stay where they were.
    if (IsFatalResult(result)) {
        delete block;
        m_blocks[0].m_decoder = nullptr;
        return result;
    }
    m_encodedPosition += *inputSize;
    m_decodedPosition += *outputSize;
    return result;
}

// The blocks that start at the current position and lie whole in this call's input, each with
// room for all its output, are decoded in full by this call: their digests are taken here, side
// by side, and each block whose digest matches its table entry decodes without hashing its bytes
// again. A block that does not match is left to fail its own check as it decodes. An encrypted
// block may stop for its key, and the call ends after a block without output: blocks behind
// either are left to their own checks.
void DecoderFrame::CheckWholeBlocksAhead(const uint8_t* input, uint32_t available, uint32_t room) {
    // This bounds the array on the stack. The method runs once per Process call, so blocks past
    // the 64th in a call are left to their own checks.
    constexpr uint32_t kMostAtOnce = 64;
    if (m_noVerify || available >= (1u << 31)) return;
    uint32_t first = FindCurrentBlock();
    if (first >= m_blockCount) return;
    uint64_t in = 0;
    uint64_t out = 0;
    if (m_encodedPosition != m_currentEncodedBase || m_decodedPosition != m_currentDecodedBase) {
        // The block under way finishes first, on its own.
        in = m_currentEncodedBase + m_blocks[first].m_rawSize - m_encodedPosition;
        out = m_currentDecodedBase + m_blocks[first].m_logicalSize - m_decodedPosition;
        ++first;
    }
    DigestRange ranges[kMostAtOnce];
    uint32_t count = 0;
    for (uint32_t i = first; i < m_blockCount && count < kMostAtOnce; ++i) {
        const BlockInfo& block = m_blocks[i];
        // A block begun, or sought into, goes on as it stands.
        if (block.m_decoder || block.m_rawSize == 0) break;
        // The sums are 64-bit and cannot wrap, and passing this test keeps input[in] inside the
        // caller's buffer.
        if (in + block.m_rawSize > available || out + block.m_logicalSize > room) break;
        if (input[in] == 'E') break;
        ranges[count].offset = static_cast<uint32_t>(in);
        ranges[count].size = block.m_rawSize;
        ++count;
        in += block.m_rawSize;
        out += block.m_logicalSize;
        if (block.m_logicalSize == 0) break;
    }
    if (count == 0) return;
    ComputeBlockDigests(input, ranges, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (std::memcmp(ranges[i].digest, m_blocks[first + i].m_md5, 16) != 0) continue;
        // The decoder is made ahead of its turn; Process later gets this same one from
        // CreateKeyedBlockDecoder, with the digest already marked as checked.
        CreateKeyedBlockDecoder(first + i)->SetDigestChecked();
    }
}

ResultCode DecoderFrame::Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                                 uint32_t flags) {
    if (!m_sized) return ProcessUnsized(input, inputSize, output, outputSize, flags);
    const uint32_t available = *inputSize;
    const uint32_t room = *outputSize;
    CheckWholeBlocksAhead(input, available, room);
    uint32_t used = 0;
    uint32_t produced = 0;
    // An unverified block does not stop decoding. The result is kept here and returned at the end
    // unless something worse happens.
    ResultCode remembered = E_SUCCESS;
    ResultCode result = E_SUCCESS;
    // m_blockCount is no valid index, so the first block met in each call is always sought.
    uint32_t reached = m_blockCount;  // the block this call has sought already
    for (;;) {
        if (used == available && produced == room) break;
        const uint32_t index = FindCurrentBlock();
        if (index >= m_blockCount) break;
        const BlockInfo& block = m_blocks[index];
        const uint64_t inBlockEncoded = m_encodedPosition - m_currentEncodedBase;
        const uint64_t inBlockDecoded = m_decodedPosition - m_currentDecodedBase;
        Decoder* decoder = block.m_decoder;
        // Once per call and block, the decoder is brought to the frame's decoded position, and it
        // answers with the input offset it wants next.
        if (index != reached) {
            reached = index;
            decoder = CreateKeyedBlockDecoder(index);
            uint64_t wanted = 0;
            const uint32_t seekFlags = inBlockEncoded == 0 ? (flags & DECODE_VERIFY) : 0;
            result = decoder->Seek(&wanted, inBlockDecoded, seekFlags);
            if (result != E_SUCCESS) break;
            // Input before the wanted offset is passed over undecoded. If the decoder wants 80,
            // the block stands at 20 and 50 bytes are available, all 50 are skipped and the next
            // call skips the other 10.
            if (inBlockEncoded < wanted) {
                const uint32_t skip = static_cast<uint32_t>(std::min<uint64_t>(wanted - inBlockEncoded, available - used));
                if (skip == 0) break;
                used += skip;
                m_encodedPosition += skip;
                continue;
            }
        }
        // Input and output are both cut at the block's end, so a decoder never sees the next
        // block's bytes or writes past its own logical size. At 40 of 100 raw bytes with 1000
        // available, it gets 60.
        uint32_t in = static_cast<uint32_t>(std::min<uint64_t>(block.m_rawSize - inBlockEncoded, available - used));
        uint32_t out = static_cast<uint32_t>(std::min<uint64_t>(block.m_logicalSize - inBlockDecoded, room - produced));
        const bool reachesEnd = inBlockEncoded + in == block.m_rawSize;
        // The block's last piece is final for its decoder, even if the caller has more blocks to
        // send.
        const uint32_t pieceFlags = reachesEnd ? flags | DECODE_FINAL : flags;
        const uint32_t inGiven = in;
        const uint32_t outGiven = out;
        result = decoder->Process(input + used, &in, output ? output + produced : nullptr, &out, pieceFlags);
        // Counts from a fatally failed piece are not added, so the sizes reported cover only the
        // pieces before it.
        if (IsFatalResult(result)) break;
        if (result == E_NOT_VERIFIED) remembered = result;
        // Progress made before the key was found missing is counted, so a later call goes on from
        // there.
        if (result == E_MISSING_CRYPTKEY) {
            used += in;
            produced += out;
            m_encodedPosition += in;
            m_decodedPosition += out;
            break;
        }
        result = E_SUCCESS;
        // No progress is an error only if the caller is not the cause. The decoder either had both
        // input and room, or had input left after the block's full output, or had used all its raw
        // bytes and still owed output. Otherwise the caller's input or room has run out, and the
        // call ends normally below.
        if (in == 0 && out == 0) {
            const bool moreInput = inGiven > 0;
            const bool moreOutput = outGiven > 0;
            const char* message = nullptr;
            if (moreInput && moreOutput) {
                message = "block decoder stalled at input offset %d";
            } else if (moreInput && inBlockDecoded == block.m_logicalSize) {
                message = "short block at input offset %d";
            } else if (moreOutput && inBlockEncoded == block.m_rawSize) {
                message = "long block at input offset %d";
            }
            if (message) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, message)
                    << m_encodedPosition;
                result = E_DATA_ERROR;
                break;
            }
        }
        used += in;
        produced += out;
        m_encodedPosition += in;
        m_decodedPosition += out;
        // Ends the call when nothing moved, or when a block finished without giving output in this
        // piece; the next call continues with the following block.
        if (out == 0 && (in == 0 || inBlockEncoded + in == block.m_rawSize)) break;
        if (m_decodedPosition == m_totalLogicalSize) break;
        // Without DECODE_VERIFY the loop may go on taking input after the output is full; with it,
        // the call stops there.
        if ((flags & DECODE_VERIFY) && produced == room) break;
    }
    *inputSize = used;
    *outputSize = produced;
    if (result != E_SUCCESS) return result;
    return remembered;
}

// The offset returned counts from the first block's first byte, leaving out the frame header. A
// fatal result leaves the positions unchanged.
ResultCode DecoderFrame::Seek(uint64_t* inputOffset, uint64_t target, uint32_t flags) {
    if (!m_sized) {
        uint64_t position = 0;
        const ResultCode result = UnsizedBlockDecoder()->Seek(&position, target, flags);
        if (IsFatalResult(result)) return result;
        m_encodedPosition = position;
        m_decodedPosition = target;
        *inputOffset = position;
        return result;
    }
    // The end lies in no block, so no decoder is involved. The current block may stay behind, as
    // FindCurrentBlock walks forward from it.
    if (target == m_totalLogicalSize) {
        m_encodedPosition = m_blocksRawSize;
        m_decodedPosition = target;
        *inputOffset = m_encodedPosition;
        return E_SUCCESS;
    }
    if (target > m_totalLogicalSize) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "DecoderFrame", __FILE__, __LINE__, "Invalid offset: %d>%d")
            << target << m_totalLogicalSize;
        return E_INVALID_ARGUMENT;
    }
    uint64_t encodedBase = 0;
    uint64_t decodedBase = 0;
    const uint32_t index = FindBlockByOutput(target, &encodedBase, &decodedBase);
    Decoder* decoder = CreateKeyedBlockDecoder(index);
    uint64_t position = 0;
    const ResultCode result = decoder->Seek(&position, target - decodedBase, flags);
    if (IsFatalResult(result)) return result;
    // Block and bases are set as a set, since FindCurrentBlock builds on them. For raw sizes 100
    // and 50 and logical sizes 300 and 80, target 320 seeks to 20 in block 1; if its decoder wants
    // offset 10, the result is 110.
    m_currentBlock = index;
    m_currentEncodedBase = encodedBase;
    m_currentDecodedBase = decodedBase;
    m_encodedPosition = encodedBase + position;
    m_decodedPosition = target;
    *inputOffset = m_encodedPosition;
    return result;
}

}  // namespace vesp
