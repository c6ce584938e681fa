// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/dbghelp/elf_image.h"

#include <elf.h>

#include <cstring>

#include "platform/kernel32/exception_filter.h"

namespace platform::dbghelp {
namespace {

bool Read(uintptr_t address, void* out, size_t size) {
    return platform::exceptions::ReadMemory(reinterpret_cast<const void*>(address), out, size);
}

// The first GNU build-id note of the note segment [at, at + size), read a record at a time.
void FindBuildId(uintptr_t at, size_t size, ElfImage* image) {
    // Clamped before the end is worked out, so a record that crosses the cut fails the same test
    // as one that overruns its segment.
    if (size > kMaxNoteBytes) size = kMaxNoteBytes;
    const uintptr_t end = at + size;
    if (end < at) return;
    // Unsigned subtraction holds here because `at` only moves to a `next` that is not past `end`.
    while (end - at >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr header;
        if (!Read(at, &header, sizeof(header))) return;
        const uint64_t name = at + sizeof(header);
        // Sizes are padded to 4 bytes, so 21 takes 24. They are widened first: in 32 bits
        // 0xFFFFFFFD + 3 would wrap to 0 and a huge note would look empty.
        const uint64_t desc = name + ((static_cast<uint64_t>(header.n_namesz) + 3) & ~uint64_t{3});
        const uint64_t next = desc + ((static_cast<uint64_t>(header.n_descsz) + 3) & ~uint64_t{3});
        if (next > end) return;
        char owner[4];
        // The name size of 4 counts the terminator, so the comparison covers the zero byte too.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && Read(name, owner, sizeof(owner)) &&
            std::memcmp(owner, "GNU", 4) == 0) {
            const size_t kept = header.n_descsz < kMaxBuildIdSize ? header.n_descsz : kMaxBuildIdSize;
            // The size is set only after the bytes arrive. A failed read leaves it 0, and the
            // caller goes on to the next note segment.
            if (Read(desc, image->buildId, kept)) image->buildIdSize = kept;
            return;
        }
        at = next;
    }
}

}  // namespace

bool ReadElfImageHeaders(uintptr_t headers, size_t count, uintptr_t bias, ElfImage* out) {
    std::memset(out, 0, sizeof(*out));
    out->bias = bias;
    // Any segment start lowers this. If every load segment wraps, low stays above high, which is
    // still 0, and the final test returns false.
    out->low = UINTPTR_MAX;
    if (count > kMaxProgramHeaders) count = kMaxProgramHeaders;
    bool anyLoad = false;
    for (size_t i = 0; i < count; ++i) {
        Elf64_Phdr ph;
        if (!Read(headers + i * sizeof(ph), &ph, sizeof(ph))) return false;
        if (ph.p_type == PT_LOAD) {
            const uintptr_t start = bias + ph.p_vaddr;
            const uintptr_t end = start + ph.p_memsz;
            anyLoad = true;
            if (end >= start) {  // a segment that wraps the address space holds nothing
                if (start < out->low) out->low = start;
                if (end > out->high) out->high = end;
            }
            // Segments past the sixteenth are not stored, but they have already widened the extent
            // above.
            if (out->loadCount < kMaxLoadSegments) {
                out->loads[out->loadCount].start = start;
                out->loads[out->loadCount].size = ph.p_memsz;
                ++out->loadCount;
            }
        } else if (ph.p_type == PT_NOTE && out->buildIdSize == 0) {
            FindBuildId(bias + ph.p_vaddr, ph.p_memsz, out);
        }
    }
    return anyLoad && out->low <= out->high;
}

bool ReadElfImage(uintptr_t base, ElfImage* out) {
    Elf64_Ehdr eh;
    if (!Read(base, &eh, sizeof(eh))) return false;
    // The entry size must match because the loops below step through the table by
    // sizeof(Elf64_Phdr).
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0) {
        return false;
    }
    // The lowest load segment starts the mapping at base: its page gives the bias.
    const size_t count = eh.e_phnum < kMaxProgramHeaders ? eh.e_phnum : kMaxProgramHeaders;
    uint64_t lowest = UINT64_MAX;
    for (size_t i = 0; i < count; ++i) {
        Elf64_Phdr ph;
        if (!Read(base + eh.e_phoff + i * sizeof(ph), &ph, sizeof(ph))) return false;
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
    }
    if (lowest == UINT64_MAX) return false;
    // With base 0x400000 and lowest address 0x400000 the bias is 0; with lowest address 0 it is
    // base itself.
    const uintptr_t bias = base - static_cast<uintptr_t>(lowest & ~uint64_t{0xFFF});
    return ReadElfImageHeaders(base + eh.e_phoff, count, bias, out);
}

bool FindElfLoadSegment(const ElfImage& image, uintptr_t address, uint32_t* ordinal, uintptr_t* offset) {
    for (size_t i = 0; i < image.loadCount; ++i) {
        // Comparing the distance avoids computing an end that could wrap. The end is exclusive:
        // start 0x1000 and size 0x1000 hold 0x1FFF but not 0x2000.
        if (address >= image.loads[i].start && address - image.loads[i].start < image.loads[i].size) {
            *ordinal = static_cast<uint32_t>(i + 1);
            *offset = address - image.loads[i].start;
            return true;
        }
    }
    return false;
}

}  // namespace platform::dbghelp
