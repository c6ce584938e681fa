// Partial files left by an earlier run are read back at open: their trailer (single-file form) or
// ".meta" header (split form) may be damaged or foreign. Whatever the bytes, Open either refuses
// or yields a file whose answers stay within its size, and a damaged store is rebuilt, never read
// past. The wanted size is taken from the input's own trailer so that inputs reach the bitfield.
//
// Input: byte 0 bit 0 picks the form (0 single file, 1 split: the rest is the ".meta" file);
// the rest is the stored file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "legacy/streaming/partial_file.h"
#include "platform/core/world.h"

namespace {

namespace F = Velmora::File;
namespace S = Velmora::Storage;

void Prepare() {
    static const bool ready = [] {
        std::string made = platform::world::MakeScratchPrefix();
        if (made.empty()) std::abort();
        platform::world::ResetForTesting(made);
        std::atexit([] { platform::world::RemoveTree(platform::world::Prefix()); });
        platform::world::Set("kernel32.sleep_percent", "0");  // Open's retry pauses last 1 ms
        F::CreateDirectory("C:\\fz", false);
        return true;
    }();
    (void)ready;
}

bool Store(const char* path, const uint8_t* data, size_t size) {
    F::StreamRecord* record = nullptr;
    if (!F::Open(path, &record, F::MODE_READ | F::MODE_WRITE | F::MODE_TRUNCATE)) return false;
    bool ok = size == 0 || F::Write(record, data, uint32_t(size));
    F::Close(record);
    return ok;
}

void Check(S::PartialFileBase* file, uint64_t size) {
    if (!file) return;
    if (file->Size() != size) std::abort();
    if (file->GetPresentBytes() > size && !file->IsFullyPresent()) {
        // Present bytes count whole chunks; the last may be short, but never more than one chunk over.
        if (file->GetPresentBytes() > size + uint64_t(file->GetChunkSize())) std::abort();
    }
    std::vector<uint8_t> buffer(64);
    for (uint64_t at = 0; at < size && at < (1u << 16); at += 4093) file->Read(buffer.data(), at, 64);
    if (file->Read(buffer.data(), size, 1)) std::abort();
    S::ChunkRange run{};
    file->FindMissingRun(0, size, run);
    if (run.count && run.offset + run.length > size) std::abort();
    delete file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    Prepare();
    const bool split = data[0] & 1;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    F::StackRef stack;
    F::GetCurrentStack(stack);
    if (!split) {
        uint64_t wanted = 1000;
        int32_t stamp = 1;
        if (length >= 24) {
            std::memcpy(&wanted, body + length - 12, 8);
            std::memcpy(&stamp, body + length - 16, 4);
            if (wanted > (1u << 18)) wanted = length;
        }
        if (!Store("C:\\fz\\single", body, length)) return 0;
        Check(S::PartialFile::Open(stack, "C:\\fz\\single", wanted, stamp), wanted);
        F::Delete("C:\\fz\\single");
    } else {
        uint64_t wanted = 1000;
        if (length >= 16) {
            std::memcpy(&wanted, body + 8, 8);
            if (wanted > (1u << 18)) wanted = 1000;
        }
        if (!Store("C:\\fz\\split.meta", body, length)) return 0;
        Check(S::SplitPartialFile::Open(stack, "C:\\fz\\split", wanted, 1), wanted);
        F::Delete("C:\\fz\\split");
        F::Delete("C:\\fz\\split.meta");
    }
    return 0;
}
