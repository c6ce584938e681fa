// Patch manifests come from the content servers. Whatever the bytes, a load either refuses them
// or yields a manifest whose walk ends, and every record it hands out lies within its block.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/qdl_md5.h"
#include "qdl_vesp/include/game/vesp/patch_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) return 0;
    // The key the header would hash to, so most inputs get past the key check.
    const uint64_t length = vesp::ClientPatchManifest::DeclaredHeaderLength(data, size);
    uint8_t digest[16];
    qdl_md5(digest, data, static_cast<uint32_t>(length < size ? length : size));
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(copy, data, size);
    vmr::intrusive_ptr<vesp::MemoryBufferHandler> handler(new vesp::MemoryBufferHandler(copy, size));
    auto manifest = vesp::ClientPatchManifest::Load(handler.Get(), vesp::Key(digest, 16));
    if (!manifest) return 0;
    uint32_t records = 0;
    for (auto it = manifest->begin(); it != manifest->end(); it.Advance()) {
        if (++records > (1u << 24) || it.PatchCount() == 0 || it.PatchCount() > 16) __builtin_trap();
        if (it.PatchesEnd() - it.PatchesBegin() != static_cast<ptrdiff_t>(it.PatchCount() * it.PatchStride())) {
            __builtin_trap();
        }
        for (const uint8_t* p = it.PatchesBegin(); p < it.PatchesEnd(); p += it.PatchStride()) {
            (void)manifest->ReadPatchEntry(p);
        }
    }
    return 0;
}
