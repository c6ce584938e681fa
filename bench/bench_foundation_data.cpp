// Hot paths of the base runtime's data handling, each beside its baseline in the same process:
// the JSON reader (RapidJSON, the fast DOM reader; jsoncpp, the common one), MD5 (OpenSSL), UTF-8 to UTF-16 (iconv) and FormatCore (snprintf).
#include <iconv.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "foundation/format.h"
#include "foundation/md5.h"
#include "foundation/utf.h"
#include "json/reader.h"

#include <json/json.h>
#include <rapidjson/document.h>

namespace {

// A document of about 5 MB shaped like screen layouts: objects of strings, numbers, booleans and
// small arrays, nested a few levels.
const std::string& FiveMegabyteDocument() {
    static const std::string text = [] {
        std::string s = "{\n\"screens\": [\n";
        // The fixed seed keeps the document the same from run to run, so timings can be compared.
        std::mt19937 rng(5);
        // The size is tested before an item is added, so the text ends past 5,000,000 bytes by no
        // more than one item and the closing brackets.
        for (int i = 0; s.size() < 5u * 1000 * 1000; ++i) {
            if (i) s += ",\n";
            // An item must fit in 511 characters: snprintf would cut a longer one short and leave
            // invalid JSON. Present items are well below that, but added fields count against it.
            char item[512];
            std::snprintf(item, sizeof item,
                          "{\"name\": \"widget_%d\", \"type\": \"button\", \"x\": %d, \"y\": %u, \"alpha\": 0.%03u,"
                          " \"visible\": %s, \"text\": \"Install \\\"Thalgrim\\\" \xC3\xA9 \\n line %d\","
                          " \"color\": [%u, %u, %u, 255], \"font\": {\"size\": 14.5, \"bold\": false}, \"next\": null}",
                          i, i % 496, unsigned(rng() % 176), unsigned(rng() % 1000), (i & 1) ? "true" : "false", i, unsigned(rng() % 256), unsigned(rng() % 256),
                          unsigned(rng() % 256));
            s += item;
        }
        s += "\n]\n}";
        return s;
    }();
    return text;
}

void BM_JsonRead(benchmark::State& state) {
    const std::string& text = FiveMegabyteDocument();
    for (auto _ : state) {
        // Made anew in each iteration, so the time covers building the tree and also freeing it.
        // The two baselines do the same with their own documents.
        json::Object object;
        json::Reader::Read(object, text);
        benchmark::DoNotOptimize(object.Size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);

// RapidJSON's DOM from the same text (it copies strings out, as our reader does).
void BM_JsonRead_BaselineRapidJson(benchmark::State& state) {
    const std::string& text = FiveMegabyteDocument();
    for (auto _ : state) {
        rapidjson::Document document;
        // The length is passed, so the parser does not have to measure the text first.
        document.Parse(text.data(), text.size());
        if (document.HasParseError()) state.SkipWithError("rapidjson");
        benchmark::DoNotOptimize(document.MemberCount());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsonRead_BaselineRapidJson)->Unit(benchmark::kMillisecond);

void BM_JsonRead_Baseline(benchmark::State& state) {
    const std::string& text = FiveMegabyteDocument();
    Json::CharReaderBuilder builder;
    // The reader is created once and reused, so only parsing and the life of the tree are timed,
    // not the builder's set-up.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (auto _ : state) {
        Json::Value root;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) state.SkipWithError("jsoncpp");
        benchmark::DoNotOptimize(root.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsonRead_Baseline)->Unit(benchmark::kMillisecond);

// Seeded pseudo-random bytes, the low eight bits of each generator value, made once so that both
// MD5 benchmarks hash identical input.
const std::vector<uint8_t>& OneMebibyte() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(1 << 20);
        std::mt19937 rng(1);
        for (auto& b : d) b = uint8_t(rng());
        return d;
    }();
    return data;
}

void BM_Md5(benchmark::State& state) {
    const auto& data = OneMebibyte();
    uint8_t digest[16];
    for (auto _ : state) {
        // The length parameter is 32 bits wide; 1 << 20 fits easily, but input of 4 GiB or more
        // would be cut by this cast.
        Velmora::Hash::MD5(digest, data.data(), uint32_t(data.size()));
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Md5);

void BM_Md5_Baseline(benchmark::State& state) {
    const auto& data = OneMebibyte();
    uint8_t digest[16];
    unsigned int length = 0;
    for (auto _ : state) {
        // The one-shot call sets up and frees its own context every time, a fixed cost that hardly
        // shows against 1 MiB of input. It writes 16 bytes to digest and stores that size in
        // length.
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Md5_Baseline);

// Paths and texts as the wide calls get them: mostly ASCII with some accented and CJK letters.
const std::string& MixedText() {
    static const std::string text = [] {
        // Whole phrases are appended until 64 KiB is reached, so the text never ends inside a
        // multi-byte character.
        std::string s;
        while (s.size() < 64 * 1024) s += "C:\\Program Files (x86)\\Quendra\\Thalgrim\\Donn\xC3\xA9" "es\\\xE6\x97\xA5\xE6\x9C\xAC\\file.tvx;";
        return s;
    }();
    return text;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
    const std::string& text = MixedText();
    // UTF-16 never needs more units than UTF-8 needs bytes: one to three bytes become one unit and
    // four become two. The text's size plus one for the terminator is therefore always enough.
    std::vector<char16_t> out(text.size() + 1);
    for (auto _ : state) {
        // The source is passed without a length, so finding its end is part of the measured work.
        benchmark::DoNotOptimize(Velmora::String::Utf8ToUtf16(out.data(), out.size(), text.c_str()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8ToUtf16);

void BM_Utf8ToUtf16_Baseline(benchmark::State& state) {
    const std::string& text = MixedText();
    std::vector<char16_t> out(text.size() + 1);
    // Naming the byte order keeps iconv from writing a byte order mark, which would take up an
    // extra unit. The handle is opened once, outside the timing.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    for (auto _ : state) {
        // iconv moves both pointers and lowers both counts as it converts, so all four are set
        // again in each iteration; otherwise the second call would find nothing left to do.
        char* in = const_cast<char*>(text.data());
        // The extra byte is the terminating zero, converted along with the text to leave a
        // terminated result.
        size_t inLeft = text.size() + 1;
        char* o = reinterpret_cast<char*>(out.data());
        size_t outLeft = out.size() * sizeof(char16_t);
        // Null arguments return the descriptor to its initial state, so each iteration starts
        // alike.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(iconv(cd, &in, &inLeft, &o, &outLeft));
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8ToUtf16_Baseline);

// A log-style line: text, an integer, a hex word, a double and a 64-bit count.
void BM_FormatCore(benchmark::State& state) {
    char buf[1024];
    for (auto _ : state) {
        // The arguments must match the format in type as well as order: %lld needs the LL constant
        // and %X an unsigned one. The hex word is padded with zeros to 0000BEEF.
        benchmark::DoNotOptimize(Velmora::String::Format(buf, sizeof buf, "Win32 Open (%d) - '%s' at %08X: %.2f%% of %lld",
                                                         32, "C:\\Games\\Thalgrim\\Data\\base.tvx", 0xBEEFu, 42.125,
                                                         123456789012LL));
    }
}
BENCHMARK(BM_FormatCore);

// Format and arguments must stay the same as in BM_FormatCore, or the two times no longer describe
// the same work.
void BM_FormatCore_Baseline(benchmark::State& state) {
    char buf[1024];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "Win32 Open (%d) - '%s' at %08X: %.2f%% of %lld", 32,
                                               "C:\\Games\\Thalgrim\\Data\\base.tvx", 0xBEEFu, 42.125, 123456789012LL));
    }
}
BENCHMARK(BM_FormatCore_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
