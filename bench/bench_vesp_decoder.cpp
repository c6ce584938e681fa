// The encoded block decoder against the libraries it stands beside, same stream, same process:
// 'Z' blocks through the whole decoder against zlib's own inflate into one buffer, 'N' blocks
// against memcpy, '4' blocks (the library's own LZ4 decoder, 64 KiB linked blocks) against the
// packaged LZ4's streaming decoder, a Salsa20 'E' block over 'N' against nettle's Salsa20, and
// the digests of a run of whole blocks (what the frame checks before it decodes them) against
// nettle's MD5 of each block in turn.
#include <lz4.h>
#include <nettle/md5.h>
#include <nettle/salsa20.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "qdl_vesp/source/game/encoding/block_digests.h"
#include "qdl_vesp/source/game/encoding/block_fixtures_for_tests.h"
#include "qdl_vesp/include/game/vesp/coder_crypt.h"
#include "qdl_vesp/include/game/vesp/decoder.h"
#include "qdl_vesp/include/game/vesp/key_ring.h"

namespace {

// Decoded size of the content behind every frame, 8388608 bytes; the decode benchmarks size their
// output by it and report their throughput from it.
constexpr size_t kSize = 8u << 20;

// Built on the first call and kept, so each benchmark and its baseline work from the same bytes
// and the generation is paid once per process.
const std::string& Content() {
    static const std::string text = vesp::fixtures::Sample(kSize, 17);
    return text;
}

// compressBound gives the worst-case length, so compress2 has room for any input. It then
// overwrites `size` with the length really written, and the resize cuts off the unused tail.
std::string ZlibStream() {
    uLongf size = compressBound(kSize);
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(Content().data()), kSize, 6);
    out.resize(size);
    return out;
}

// The explicit length 8 keeps the four NUL bytes, which would otherwise end the literal after
// "VRBK". With the mode letter behind them the payload starts at offset 9, the number the zlib and
// plain baselines skip.
const std::string& ZlibFrame() {
    static const std::string frame = std::string("VRBK\0\0\0\0", 8) + "Z" + ZlibStream();
    return frame;
}

const std::string& PlainFrame() {
    static const std::string frame = std::string("VRBK\0\0\0\0", 8) + "N" + Content();
    return frame;
}

// The '4' stream: version, total, shift 16, then blocks linked over two 64 KiB buffers.
const std::string& Lz4Blocks() {
    // Kept as length-prefixed blocks, because the baseline needs each block's compressed size
    // while Lz4Frame needs the bare blocks. 8 MiB in steps of 65536 makes 128 blocks.
    static const std::string blocks = [] {
        std::string out;
        LZ4_stream_t* stream = LZ4_createStream();
        std::vector<char> buffers(2 * 65536);
        std::vector<char> compressed(LZ4_compressBound(65536));
        int index = 0;
        // Each block may refer back to the one before it, and LZ4 looks for that history where it
        // was when compressed. Alternating between two buffers leaves the previous 64 KiB
        // untouched while the next is filled; a single buffer would overwrite it.
        for (size_t at = 0; at < kSize; at += 65536) {
            char* buffer = buffers.data() + index * 65536;
            std::memcpy(buffer, Content().data() + at, 65536);
            // The output buffer is sized by LZ4_compressBound for a full block, so a lack of room
            // cannot make this return 0.
            const int n = LZ4_compress_fast_continue(stream, buffer, compressed.data(), 65536,
                                                     static_cast<int>(compressed.size()), 1);
            out += std::string(reinterpret_cast<const char*>(&n), 4);  // the baseline's own length prefix
            out.append(compressed.data(), n);
            index ^= 1;
        }
        LZ4_freeStream(stream);
        return out;
    }();
    return blocks;
}

// Turns the prefixed blocks into the decoder's form: a 10-byte header, then the compressed blocks
// back to back with their lengths dropped.
const std::string& Lz4Frame() {
    static const std::string frame = [] {
        std::string stream = "\x01";
        // Writes the total with its highest byte first: 8388608 is 0x800000, so the eight bytes
        // are 00 00 00 00 00 80 00 00.
        for (int i = 7; i >= 0; --i) stream += char(uint64_t(kSize) >> (8 * i));
        // A shift of 16 stands for blocks of 1 << 16 = 65536 bytes and must agree with the step
        // used in Lz4Blocks.
        stream += char(16);
        const std::string& blocks = Lz4Blocks();
        // Steps over each 4-byte length and copies only the n bytes after it, so `at` advances by
        // 4 + n.
        for (size_t at = 0; at < blocks.size();) {
            int n;
            std::memcpy(&n, blocks.data() + at, 4);
            stream.append(blocks, at + 4, n);
            at += 4 + n;
        }
        return std::string("VRBK\0\0\0\0", 8) + "4" + stream;
    }();
    return frame;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Salsa20 XORs the data with a key stream, so the decrypting call also encrypts. The inner 'N' is
// part of the encrypted body: 8 frame bytes and 8 bytes of 'E' header put it at offset 16 and the
// content at 17, where the baseline starts its copy.
const std::string& SalsaFrame() {
    static const std::string frame = [] {
        std::string body = "N" + Content();
        vesp::CoderCrypt coder;
        std::memcpy(coder.m_key, kKey, 16);
        coder.m_keyLength = 16;
        coder.m_blockIndex = 0;
        coder.DecryptSalsa20(reinterpret_cast<uint8_t*>(body.data()), 0, static_cast<uint32_t>(body.size()));
        return std::string("VRBK\0\0\0\0", 8) + std::string("E\x04\x01\x02\x03\x04\x00S", 8) + body;
    }();
    return frame;
}

// Runs a whole frame through a new decoder in each iteration, so setup and teardown are part of
// the measured time while the output buffer is allocated once outside it. `keys` is needed only
// for the encrypted frame and must live until the call returns.
void Decode(benchmark::State& state, const std::string& frame, vesp::IKeyService* keys = nullptr) {
    std::vector<uint8_t> out(kSize);
    for (auto _ : state) {
        vesp::Decoder decoder(keys, 0);
        // Process receives both counts by pointer, so they are set afresh for each iteration.
        // `room` goes in as the capacity and is checked afterwards as the number of bytes
        // produced.
        uint32_t in = static_cast<uint32_t>(frame.size());
        uint32_t room = static_cast<uint32_t>(out.size());
        const vesp::ResultCode result = decoder.Process(reinterpret_cast<const uint8_t*>(frame.data()), &in,
                                                        out.data(), &room, vesp::DECODE_FINAL);
        if (result != vesp::E_SUCCESS || room != kSize) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_DecodeZlib(benchmark::State& state) { Decode(state, ZlibFrame()); }
BENCHMARK(BM_DecodeZlib)->Unit(benchmark::kMillisecond);

void BM_DecodeZlib_Baseline(benchmark::State& state) {
    // The header is cut off before the timed loop, so this copy does not count against zlib.
    const std::string stream = ZlibFrame().substr(9);
    std::vector<uint8_t> out(kSize);
    for (auto _ : state) {
        z_stream z{};
        // 15 window bits select the zlib wrapper with a 32 KiB window, which is what compress2
        // writes.
        inflateInit2(&z, 15);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
        z.avail_in = static_cast<uInt>(stream.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // Z_FINISH asks for the whole stream in one call, which works because the output holds all
        // kSize bytes; any result but Z_STREAM_END means that it was not completed.
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_DecodeZlib_Baseline)->Unit(benchmark::kMillisecond);

void BM_DecodePlain(benchmark::State& state) { Decode(state, PlainFrame()); }
BENCHMARK(BM_DecodePlain)->Unit(benchmark::kMillisecond);

void BM_DecodePlain_Baseline(benchmark::State& state) {
    const std::string& frame = PlainFrame();
    std::vector<uint8_t> out(kSize);
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data() + 9, kSize);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as observed, so the memcpy cannot be dropped
        // as a dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_DecodePlain_Baseline)->Unit(benchmark::kMillisecond);

void BM_DecodeLz4(benchmark::State& state) { Decode(state, Lz4Frame()); }
BENCHMARK(BM_DecodeLz4)->Unit(benchmark::kMillisecond);

void BM_DecodeLz4_Baseline(benchmark::State& state) {
    const std::string& blocks = Lz4Blocks();
    std::vector<char> out(kSize);
    for (auto _ : state) {
        LZ4_streamDecode_t* stream = LZ4_createStreamDecode();
        size_t produced = 0;
        for (size_t at = 0; at < blocks.size();) {
            int n;
            std::memcpy(&n, blocks.data() + at, 4);
            // The output is written in one contiguous run, so the earlier data that linked blocks
            // refer to is still in place directly before each new block. The capacity passed
            // shrinks by what was already produced.
            const int got = LZ4_decompress_safe_continue(stream, blocks.data() + at + 4, out.data() + produced, n,
                                                         static_cast<int>(kSize - produced));
            // Leaves only the block loop, so the stream state below is still freed after an error.
            if (got <= 0) {
                state.SkipWithError("LZ4 failed");
                break;
            }
            produced += got;
            at += 4 + n;
        }
        LZ4_freeStreamDecode(stream);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_DecodeLz4_Baseline)->Unit(benchmark::kMillisecond);

// Gives the same 16-byte key whatever is asked for. The length is returned even when `out` is
// null, and the copy never exceeds `capacity`.
class BenchKeys : public vesp::IKeyService {
public:
    uint32_t GetKey(const uint8_t*, uint32_t, uint8_t* out, uint32_t capacity, uint32_t) override {
        if (out) std::memcpy(out, kKey, std::min<uint32_t>(capacity, 16));
        return 16;
    }
};

void BM_DecodeSalsa20(benchmark::State& state) {
    BenchKeys keys;
    Decode(state, SalsaFrame(), &keys);
}
BENCHMARK(BM_DecodeSalsa20)->Unit(benchmark::kMillisecond);

// nettle's Salsa20/20 over the same number of bytes, after the same copy out of the frame.
void BM_DecodeSalsa20_Baseline(benchmark::State& state) {
    std::vector<uint8_t> out(kSize);
    for (auto _ : state) {
        // Skips the 16 header bytes and the encrypted 'N', so exactly kSize bytes are processed.
        std::memcpy(out.data(), SalsaFrame().data() + 17, kSize);
        salsa20_ctx cipher;
        salsa20_128_set_key(&cipher, kKey);
        // The output is not compared with anything: Salsa20 does the same work for any nonce and
        // data, so a zero nonce serves for timing.
        const uint8_t nonce[SALSA20_NONCE_SIZE] = {};
        salsa20_set_nonce(&cipher, nonce);
        salsa20_crypt(&cipher, kSize, out.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_DecodeSalsa20_Baseline)->Unit(benchmark::kMillisecond);

// A mebibyte of blocks as the update's zlib frames hold them: 16 KiB of data behind their zlib
// header, one in ten a page of zeros that compresses to a few bytes.
struct DigestRun {
    std::string bytes;
    std::vector<vesp::DigestRange> ranges;
    DigestRun() {
        const std::string& content = Content();
        // The size is tested before each append, so the run ends slightly above 1 MiB. Ten blocks
        // take 9 * 16389 + 37 = 147538 bytes; seven such rounds and one more large block give 71
        // ranges and 1049155 bytes.
        for (size_t i = 0; bytes.size() < (1u << 20); ++i) {
            const uint32_t size = i % 10 == 9 ? 37 : 16389;
            vesp::DigestRange range;
            // Taken before the append, so it is the position at which this block's bytes will
            // begin.
            range.offset = static_cast<uint32_t>(bytes.size());
            range.size = size;
            ranges.push_back(range);
            // Copies from the same offset in the content, which makes `bytes` a prefix of it; at 8
            // MiB the content is long enough for every block.
            bytes.append(content, bytes.size(), size);
        }
    }
};
const DigestRun& Digests() {
    static const DigestRun run;
    return run;
}

void BM_BlockDigests(benchmark::State& state) {
    // A private copy, because the ranges are handed over writable while the shared run is const.
    std::vector<vesp::DigestRange> ranges = Digests().ranges;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(Digests().bytes.data());
    for (auto _ : state) {
        vesp::ComputeBlockDigests(base, ranges.data(), static_cast<uint32_t>(ranges.size()));
        benchmark::DoNotOptimize(ranges.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Digests().bytes.size()));
}
BENCHMARK(BM_BlockDigests);

void BM_BlockDigests_Baseline(benchmark::State& state) {
    std::vector<vesp::DigestRange> ranges = Digests().ranges;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(Digests().bytes.data());
    for (auto _ : state) {
        for (vesp::DigestRange& range : ranges) {
            // Each range is a message of its own, so the context starts anew for every block and
            // the digest goes into that range.
            md5_ctx context;
            md5_init(&context);
            md5_update(&context, range.size, base + range.offset);
            md5_digest(&context, MD5_DIGEST_SIZE, range.digest);
        }
        benchmark::DoNotOptimize(ranges.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Digests().bytes.size()));
}
BENCHMARK(BM_BlockDigests_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
