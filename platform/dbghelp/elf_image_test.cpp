/*
 * Checks the ELF image reader against a real program and against images built by hand. The first
 * test reads the running executable twice, from the loader's program headers and from its mapped
 * ELF header, and expects the same bias, extent, segments and build id, then compares the build id
 * with the module list's. The fixture's tests write a small image into a page whose neighbour
 * cannot be read, so that a claimed size or offset can lead across the boundary. Each case
 * rebuilds the page, so none depends on what an earlier one left there.
 */
#include "platform/dbghelp/elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <cstring>

#include "platform/dbghelp/loaded_modules.h"

namespace platform::dbghelp {
namespace {

// The executable, found through the loader's own view of it, against what its mapped header says.
TEST(ElfImageReader, TheExecutableReadsAlikeFromItsHeaderAndFromTheLoader) {
    const auto* headers = reinterpret_cast<const Elf64_Phdr*>(getauxval(AT_PHDR));
    const size_t count = getauxval(AT_PHNUM);
    uintptr_t bias = 0;
    for (size_t i = 0; i < count; ++i) {
        // PT_PHDR records the table's own address in the file's numbering, so the difference from
        // where it really lies is the bias.
        if (headers[i].p_type == PT_PHDR) bias = reinterpret_cast<uintptr_t>(headers) - headers[i].p_vaddr;
    }
    ElfImage fromLoader;
    ASSERT_TRUE(ReadElfImageHeaders(reinterpret_cast<uintptr_t>(headers), count, bias, &fromLoader));
    ElfImage fromHeader;
    // The ELF header sits at the start of the page holding the lowest segment, which is the base
    // ReadElfImage expects.
    ASSERT_TRUE(ReadElfImage(fromLoader.low & ~static_cast<uintptr_t>(0xFFF), &fromHeader));
    EXPECT_EQ(fromHeader.bias, bias);
    EXPECT_EQ(fromHeader.high, fromLoader.high);
    ASSERT_EQ(fromHeader.loadCount, fromLoader.loadCount);
    ASSERT_GT(fromHeader.buildIdSize, 0u);  // the build gives every program a build id
    ASSERT_EQ(fromHeader.buildIdSize, fromLoader.buildIdSize);
    EXPECT_EQ(std::memcmp(fromHeader.buildId, fromLoader.buildId, fromHeader.buildIdSize), 0);

    // The module list reads the same image the same way.
    LoadedModule module{};
    ASSERT_TRUE(ModuleFor(fromLoader.loads[0].start, &module));
    ASSERT_EQ(module.buildIdSize, fromHeader.buildIdSize);
    EXPECT_EQ(std::memcmp(module.buildId, fromHeader.buildId, module.buildIdSize), 0);

    uint32_t ordinal = 0;
    uintptr_t offset = 0;
    const uintptr_t code = reinterpret_cast<uintptr_t>(&ReadElfImage);
    ASSERT_TRUE(FindElfLoadSegment(fromHeader, code, &ordinal, &offset));
    ASSERT_GE(ordinal, 1u);
    // Ordinals start at 1 and the array at 0, hence the subtraction.
    EXPECT_EQ(fromHeader.loads[ordinal - 1].start + offset, code);
}

// Hand-made images in a readable page followed by one that is not: whatever their headers claim,
// the reader reads only what is mapped, and says what it could read.
class ElfImageAtTheEdge : public ::testing::Test {
protected:
    void SetUp() override {
        // Both pages come from one mapping, so the second is certain to follow the first and no
        // other mapping can make it readable.
        void* pages = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        base_ = static_cast<uint8_t*>(pages);
        ASSERT_EQ(mprotect(base_ + kPage, kPage, PROT_NONE), 0);
    }
    void TearDown() override { munmap(base_, 2 * kPage); }

    // The ELF header, then a load segment over the readable page and a note segment at `noteAt`.
    void Build(uint64_t phoff, uint16_t phnum, uint64_t noteAt, uint64_t noteSize) {
        std::memset(base_, 0, kPage);
        Elf64_Ehdr eh{};
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS64;
        eh.e_phoff = phoff;
        eh.e_phentsize = sizeof(Elf64_Phdr);
        eh.e_phnum = phnum;
        std::memcpy(base_, &eh, sizeof(eh));
        // The load segment keeps address 0, so the bias the reader finds equals the page's own
        // address.
        Elf64_Phdr ph[2]{};
        ph[0].p_type = PT_LOAD;
        ph[0].p_memsz = kPage;
        ph[1].p_type = PT_NOTE;
        ph[1].p_vaddr = noteAt;
        ph[1].p_memsz = noteSize;
        // Copies only what fits. With phoff one header short of the page end, one header is
        // written while phnum still claims two.
        const size_t room = kPage - phoff < sizeof(ph) ? kPage - phoff : sizeof(ph);
        std::memcpy(base_ + phoff, ph, room);
    }
    void Note(uint64_t at, uint32_t descSize, size_t written) {
        // descSize is only what the note claims; `written` says how many bytes really follow,
        // valued 1, 2, 3 and so on.
        const Elf64_Nhdr header{4, descSize, NT_GNU_BUILD_ID};
        std::memcpy(base_ + at, &header, sizeof(header));
        std::memcpy(base_ + at + sizeof(header), "GNU", 4);
        for (size_t i = 0; i < written; ++i) base_[at + sizeof(header) + 4 + i] = static_cast<uint8_t>(i + 1);
    }
    uintptr_t Base() const { return reinterpret_cast<uintptr_t>(base_); }

    static constexpr size_t kPage = 4096;
    uint8_t* base_ = nullptr;
};

TEST_F(ElfImageAtTheEdge, ReadsOnlyWhatIsMappedAndKeepsWhatItCould) {
    const struct {
        const char* what;
        uint64_t noteAt;
        uint32_t descSize;
        bool ok;
        size_t buildIdSize;
    } cases[] = {
        {"a build id of 20 bytes", 256, 20, true, 20},
        {"a longer build id is cut to what is kept", 256, 24, true, kMaxBuildIdSize},
        {"a note larger than its segment", 256, 0xFFFFFFF0u, true, 0},
        {"a build id that would lie in the unreadable page", kPage - 16, 20, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Build(64, 2, c.noteAt, 64);
        // At 256 all 24 bytes fit (296 <= 4096); at 4080 they would end at 4120, and writing them
        // would fault in the test itself.
        Note(c.noteAt, c.descSize, c.noteAt + 16 + 24 <= kPage ? 24 : 0);
        ElfImage image;
        ASSERT_EQ(ReadElfImage(Base(), &image), c.ok);
        EXPECT_EQ(image.bias, Base());
        EXPECT_EQ(image.high, Base() + kPage);
        ASSERT_EQ(image.buildIdSize, c.buildIdSize);
        for (size_t i = 0; i < image.buildIdSize; ++i) EXPECT_EQ(image.buildId[i], i + 1);
        uint32_t ordinal = 0;
        uintptr_t offset = 0;
        EXPECT_TRUE(FindElfLoadSegment(image, Base() + 100, &ordinal, &offset));
        EXPECT_EQ(ordinal, 1u);
        EXPECT_EQ(offset, 100u);
        // The first address past the segment belongs to none.
        EXPECT_FALSE(FindElfLoadSegment(image, Base() + kPage, &ordinal, &offset));
    }

    // Program headers that run into the unreadable page, and a header of another class.
    ElfImage image;
    // The first header is readable and the second starts on the unreadable page; one failed header
    // fails the whole image.
    Build(kPage - sizeof(Elf64_Phdr), 2, 256, 64);
    EXPECT_FALSE(ReadElfImage(Base(), &image));
    Build(64, 2, 256, 64);
    base_[EI_CLASS] = ELFCLASS32;
    EXPECT_FALSE(ReadElfImage(Base(), &image));
    EXPECT_FALSE(ReadElfImage(Base() + kPage, &image));
}

}  // namespace
}  // namespace platform::dbghelp
