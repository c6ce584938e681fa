// ZBSDIFF1 patches for tests, benchmarks and fuzz seeds: the writer side of the format. A plan
// of triplets turns an old file into a new one; the writer stores, for each x run, the new bytes
// minus the old ones (old bytes outside the old file count as 0), and the y runs as extra bytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qdl_vesp/include/game/vesp/bs_patch.h"

namespace vesp::test {

struct BsTriplet {
    int64_t x;
    int64_t y;
    int64_t z;
};

struct BsPatchCase {
    std::vector<uint8_t> oldFile;
    std::vector<uint8_t> newFile;
    std::vector<uint8_t> patch;
};

inline std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& data, int level = 6) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
    out.resize(size);
    return out;
}

inline void AppendOffset(std::vector<uint8_t>& out, int64_t value) {
    uint8_t bytes[8];
    BsPatchWriteOffset(value, bytes);
    out.insert(out.end(), bytes, bytes + 8);
}

// The patch of three compressed blocks with the header's lengths as stated.
inline std::vector<uint8_t> AssemblePatch(const std::vector<uint8_t>& control, const std::vector<uint8_t>& diff,
                                          const std::vector<uint8_t>& extra, int64_t newSize) {
    std::vector<uint8_t> out = {'Z', 'B', 'S', 'D', 'I', 'F', 'F', '1'};
    AppendOffset(out, static_cast<int64_t>(control.size()));
    AppendOffset(out, static_cast<int64_t>(diff.size()));
    AppendOffset(out, newSize);
    out.insert(out.end(), control.begin(), control.end());
    out.insert(out.end(), diff.begin(), diff.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The patch that turns oldFile into newFile by the plan (whose x + y runs must cover newFile).
inline std::vector<uint8_t> WritePatch(const std::vector<uint8_t>& oldFile, const std::vector<uint8_t>& newFile,
                                       const std::vector<BsTriplet>& plan, int level = 6) {
    std::vector<uint8_t> control, diff, extra;
    uint64_t newPos = 0;
    uint64_t oldPos = 0;
    for (const BsTriplet& t : plan) {
        AppendOffset(control, t.x);
        AppendOffset(control, t.y);
        AppendOffset(control, t.z);
        for (int64_t i = 0; i < t.x; ++i, ++newPos, ++oldPos) {
            const uint8_t oldByte = oldPos < oldFile.size() ? oldFile[oldPos] : 0;
            diff.push_back(static_cast<uint8_t>(newFile[newPos] - oldByte));
        }
        for (int64_t i = 0; i < t.y; ++i) extra.push_back(newFile[newPos++]);
        oldPos += static_cast<uint64_t>(t.z);
    }
    return AssemblePatch(ZlibCompress(control, level), ZlibCompress(diff, level), ZlibCompress(extra, level),
                         static_cast<int64_t>(newFile.size()));
}

// An old file of oldSize random bytes and a new one of newSize made from it the way a build
// changes a file: runs of old bytes with a few changed, inserted runs, jumps back and forth.
// With outside, some runs read before the old file's start and past its end.
inline BsPatchCase MakeCase(size_t oldSize, size_t newSize, uint32_t seed, bool outside = false, int level = 6) {
    std::mt19937 random(seed);
    BsPatchCase c;
    c.oldFile.resize(oldSize);
    for (uint8_t& b : c.oldFile) b = static_cast<uint8_t>(random());
    c.newFile.resize(newSize);
    std::vector<BsTriplet> plan;
    uint64_t newPos = 0;
    int64_t oldPos = 0;
    const int64_t span = static_cast<int64_t>(std::max<size_t>(oldSize, 1));
    while (newPos < newSize) {
        const uint64_t left = newSize - newPos;
        const int64_t x = static_cast<int64_t>(std::min<uint64_t>(left, 1 + random() % 40000));
        const int64_t y = static_cast<int64_t>(std::min<uint64_t>(left - static_cast<uint64_t>(x), random() % 600));
        for (int64_t i = 0; i < x; ++i) {
            const int64_t at = oldPos + i;
            uint8_t oldByte = at >= 0 && at < static_cast<int64_t>(oldSize) ? c.oldFile[static_cast<size_t>(at)] : 0;
            c.newFile[newPos++] = random() % 97 == 0 ? static_cast<uint8_t>(random()) : oldByte;
        }
        for (int64_t i = 0; i < y; ++i) c.newFile[newPos++] = static_cast<uint8_t>(random());
        oldPos += x;
        // The next run starts somewhere in the old file, or just outside it.
        int64_t target = static_cast<int64_t>(random() % static_cast<uint64_t>(span));
        if (outside && random() % 3 == 0) target = random() % 2 ? -static_cast<int64_t>(1 + random() % 3000) : span + random() % 3000;
        plan.push_back({x, y, target - oldPos});
        oldPos = target;
    }
    c.patch = WritePatch(c.oldFile, c.newFile, plan, level);
    return c;
}

}  // namespace vesp::test
