// What a content server sends the update: whatever the bytes and however they are cut into chunks,
// the download sink stores no more than the size it announced, and decoding and verifying either
// refuses the data or yields no more than the room it was given and a digest that matches.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/qdl_md5.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"

namespace cu = vesp_ContainerlessUpdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Two bytes of room for the decoded output, one of chunk size, one of modes; the rest is the
    // download.
    const uint64_t capacity = (uint64_t{data[0]} << 8 | data[1]) * 16;
    const uint32_t chunk = data[2] + 1u;
    const bool decode = (data[3] & 1) != 0;
    const bool verify = (data[3] & 2) != 0;
    const uint8_t* body = data + 4;
    const size_t length = size - 4;

    vesp::ContainerlessUpdateParams params;
    static vesp::ContainerlessUpdateState update(params);
    uint8_t digest[16] = {};
    if (verify && length >= 16) std::memcpy(digest, body + length - 16, 16);
    const vesp::Key key = verify ? vesp::Key(digest, 16) : vesp::Key();

    cu::MemoryHolder memory;
    vmr::intrusive_ptr<cu::DownloadDataSink> sink(new cu::DownloadDataSink(nullptr, key));
    sink->SetMemoryDestination(&memory);
    sink->SetSizeLimit(64 * 1024);
    qdl::DownloadRequest request;
    sink->Init(1, request);
    qdl::DownloadResource resource;
    resource.id = 1;
    resource.size = length;
    resource.totalSize = (data[3] & 4) ? length / 2 : length;  // a server may announce too little
    if (!sink->Begin(1, resource)) return 0;
    bool ok = true;
    for (size_t at = 0; at < length && ok; at += chunk) {
        qdl::DownloadContent content;
        content.data = body + at;
        content.size = static_cast<uint32_t>(length - at < chunk ? length - at : chunk);
        content.offset = at;
        ok = sink->Content(1, content);
    }
    if (sink->Written() > resource.totalSize) __builtin_trap();
    sink->End(1, ok ? qdl::DOWNLOAD_OK : qdl::DOWNLOAD_ERR_REJECTED);
    if (!ok) return 0;
    uint64_t out = capacity;
    if (cu::DecodeAndVerify(update, *sink, &out, decode, key) != vesp::E_SUCCESS) return 0;
    if (decode && capacity != 0 && out > capacity) __builtin_trap();
    if (decode && memory.Size() != out) __builtin_trap();
    if (verify && memory.Size() != 0) {
        uint8_t check[16];
        qdl_md5(check, memory.Data(), static_cast<uint32_t>(memory.Size()));
        if (std::memcmp(check, digest, 16) != 0) __builtin_trap();
    }
    return 0;
}
