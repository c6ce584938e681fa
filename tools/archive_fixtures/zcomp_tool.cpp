// zcomp_tool compress TYPE INPUT OUTPUT: compresses INPUT with the archive library's compression
// dispatcher and the one method TYPE (a number, 0x prefix allowed) and writes the result (type
// byte first, or the input as it is when the method does not shrink it).
// zcomp_tool decompress SIZE INPUT OUTPUT: the reverse, for an expected size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "legacy/compression/compression.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: zcomp_tool compress TYPE INPUT OUTPUT | decompress SIZE INPUT OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return 1;
    const unsigned long number = std::strtoul(argv[2], nullptr, 0);
    std::vector<uint8_t> output;
    if (std::strcmp(argv[1], "compress") == 0) {
        output.resize(input.size() + 1);
        uint32_t size = uint32_t(output.size());
        uint8_t needsChecksum = 0;
        const uint16_t method = System_ZComp::MakeMethod(uint8_t(number));
        if (!System_ZComp::Compress(output.data(), &size, &needsChecksum, input.data(), uint32_t(input.size()), 1,
                                    &method)) {
            return 1;
        }
        output.resize(size);
    } else if (std::strcmp(argv[1], "decompress") == 0) {
        output.resize(number);
        uint32_t size = uint32_t(number);
        if (!System_ZComp::Decompress(output.data(), &size, input.data(), uint32_t(input.size()))) return 1;
        output.resize(size);
    } else {
        return 2;
    }
    std::ofstream out(argv[4], std::ios::binary);
    out.write(reinterpret_cast<const char*>(output.data()), std::streamsize(output.size()));
    return out.good() ? 0 : 1;
}
