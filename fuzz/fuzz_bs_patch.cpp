// Binary patches are fetched from the content servers. Whatever the bytes, applying one either
// fails or writes exactly the new size the header announces, in rising offsets, with only bytes
// the patcher made from what it read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qdl_vesp/include/game/vesp/bs_patch.h"

namespace {

// The new file's stand-in: checks that writes follow each other and counts them.
class WriteChecker : public vesp::IQueryHandler {
public:
    vesp::QueryResult Execute(const vesp::QueryParams& params) override {
        vesp::QueryResult result;
        if (params.flags & vesp::QueryParams::QUERY_MAX_SIZE) announced = params.maxSize;
        if (params.flags & vesp::QueryParams::QUERY_WRITE) {
            if (!params.data || params.span.offset != written) __builtin_trap();
            // Every byte must be defined: touching each makes the sanitizers check it.
            unsigned sum = 0;
            for (uint64_t i = 0; i < params.span.size; ++i) sum += params.data[i];
            checksum += sum;
            written += params.span.size;
            result.transferred = params.span.size;
        }
        return result;
    }
    uint64_t announced = 0;
    uint64_t written = 0;
    uint64_t checksum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* patchCopy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(patchCopy, data, size);
    uint8_t* oldCopy = static_cast<uint8_t*>(std::malloc(3000));
    for (int i = 0; i < 3000; ++i) oldCopy[i] = static_cast<uint8_t>(i * 31);
    vmr::intrusive_ptr<vesp::MemoryBufferHandler> patch(new vesp::MemoryBufferHandler(patchCopy, size));
    vmr::intrusive_ptr<vesp::MemoryBufferHandler> old(new vesp::MemoryBufferHandler(oldCopy, 3000));
    vmr::intrusive_ptr<WriteChecker> out(new WriteChecker);
    vesp::BsPatchInputFile oldInput(old.Get(), vesp::Key());
    vesp::BsPatchInputFile patchInput(patch.Get(), vesp::Key());
    vesp::BsPatchOutputFile output(out.Get(), vesp::Key());
    const vesp::ResultCode status = vesp::BsPatch(oldInput, patchInput, output, 1000, 700).status;
    if (status == vesp::E_SUCCESS && out->written != out->announced) __builtin_trap();
    if (out->written > out->announced) __builtin_trap();
    return 0;
}
