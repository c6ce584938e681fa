// Patches come from downloaded archives: the BSDIFF40 applier and the patch containers stay inside
// the patch, the source and the output whatever the bytes. The first two bytes choose the output
// size; the source is fixed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "legacy/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t outputSize = uint32_t(data[0]) | uint32_t(data[1] & 0x0F) << 8;
    const std::vector<uint8_t> patch(data + 2, data + size);
    std::vector<uint8_t> source(300);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7);
    std::vector<uint8_t> output(outputSize);
    Velmora::Patch::ApplyBsdiff40(patch.data(), uint32_t(patch.size()), output.data(), outputSize, source.data(),
                                  uint32_t(source.size()));
    std::vector<uint8_t> unpacked;
    Velmora::Patch::UnpackZeroRuns(patch.data(), uint32_t(patch.size()), 0, &unpacked);
    std::unique_ptr<Velmora::Patch::Patch> container(Velmora::Patch::Patch::Create(patch.data(), uint32_t(patch.size())));
    if (container) {
        std::vector<uint8_t> target(container->GetTargetSize() & 0xFFFF);
        container->Apply(source.data(), uint32_t(source.size()), target.data(), uint32_t(target.size()));
    }
    return 0;
}
