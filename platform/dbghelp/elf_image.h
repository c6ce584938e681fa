// The one reader of a loaded ELF object's program headers and GNU build id: the module list,
// the symbol handler, the minidump writer and the crash machinery's module records all take an
// image's extent, load segments and build id from here. It reads only through
// platform::exceptions::ReadMemory (each read checked against the mappings), allocates nothing
// and takes no lock, so a crash handler may call it whatever state the process is in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::dbghelp {

constexpr size_t kMaxLoadSegments = 16;   // load segments kept per image (an image has a few)
constexpr size_t kMaxProgramHeaders = 64;  // program headers read per image
constexpr size_t kMaxBuildIdSize = 20;     // a longer build id is kept cut to this
constexpr size_t kMaxNoteBytes = 64 * 1024;  // of one note segment, searched for the build id

struct ElfImage {
    uintptr_t bias;  // added to the file's virtual addresses
    uintptr_t low;   // lowest start of a load segment in memory
    uintptr_t high;  // highest end of a load segment in memory
    size_t loadCount;  // load segments kept, in header order
    struct {
        uintptr_t start;  // in memory
        size_t size;
    } loads[kMaxLoadSegments];
    uint8_t buildId[kMaxBuildIdSize];
    size_t buildIdSize;  // 0: the image has no GNU build-id note
};

// The image whose ELF header is mapped at `base` (a module's handle): its program headers are
// found from the header, its bias from its lowest load segment. False when no readable ELF64
// header with program headers and a load segment lies there.
bool ReadElfImage(uintptr_t base, ElfImage* out);

// The same from program headers the loader names (`count` of them at `headers`, the image at
// `bias`), as its list of loaded objects gives them. False when a header is not readable or no
// load segment lies in the address space.
bool ReadElfImageHeaders(uintptr_t headers, size_t count, uintptr_t bias, ElfImage* out);

// The ordinal (1 = the first) of the load segment of `image` that holds `address`, and the
// address's distance into it; false when none holds it.
bool FindElfLoadSegment(const ElfImage& image, uintptr_t address, uint32_t* ordinal, uintptr_t* offset);

}  // namespace platform::dbghelp
