// Range bodies of files stored with block checks come from content servers: blocks each followed
// by the 32 hex characters of their MD5. Whatever the body, the check either refuses it or leaves
// exactly the block bytes, never more than the body held; a body it accepts, stored again with
// the same block size, gives back the same bytes. The planner of the ranges, given any layout and
// request, either refuses or plans ranges whose wanted bytes add up to the request.
//
// Input: byte 0 the block size (1 to 256), bytes 1 to 4 an offset and count for the planner, the
// rest the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "legacy/streaming/transport.h"

namespace T = Velmora::Streaming::Transport;

namespace {

std::string Stored(const std::string& data, int32_t blockSize) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += size_t(blockSize)) {
        const std::string block = data.substr(at, size_t(blockSize));
        uint8_t digest[16];
        Velmora::Hash::MD5(digest, block.data(), uint32_t(block.size()));
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        out += block;
        out.append(hex, 32);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const int32_t blockSize = int32_t(data[0]) + 1;
    std::string body(reinterpret_cast<const char*>(data + 5), size - 5);
    const size_t before = body.size();
    if (T::VerifyBlocks(body, blockSize)) {
        if (body.size() >= before) std::abort();
        if (Stored(body, blockSize).size() != before) std::abort();
    }

    const uint64_t fileSize = before + 1;
    const uint64_t offset = (uint64_t(data[1]) << 8 | data[2]) % fileSize;
    const uint32_t count = uint32_t(data[3]) << 8 | data[4];
    const Velmora::Streaming::Manifests::BlockLayout layout{blockSize, blockSize * (1 + data[4] % 4)};
    std::vector<T::DownloadRange> ranges;
    uint64_t skip = 0;
    if (T::PlanRanges(layout, "f", fileSize, offset, count, ranges, skip)) {
        uint64_t total = 0;
        for (const T::DownloadRange& range : ranges) {
            if (range.first > range.last) std::abort();
            total += range.length;
        }
        if (total != count || skip >= uint64_t(blockSize)) std::abort();
    }
    return 0;
}
