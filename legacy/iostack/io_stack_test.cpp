/*
 * Checks the layer stacks at two levels: first the records themselves, built or fetched by mask,
 * then streams opened over memory and disk files. The disk tests run inside a ScopedWorld, which
 * maps paths such as C:\Data to native ones. They work through the Stream functions and then
 * compare the result with what plain file access finds there. Some of those comparisons are made
 * while the stream is open, to see what is still cached or padded, and others only after Reset,
 * because closing is what settles the final contents and length.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include "foundation/file.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/io_stream.h"
#include "platform/core/faults.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using namespace System_Tarvex;

// The terminal record is part of the walk, so its null identity becomes the last element and a
// chain without it would not compare equal.
std::vector<const void*> Identities(IOLayer* top) {
    std::vector<const void*> chain;
    for (IOLayer* layer = top; layer; layer = layer->Next()) chain.push_back(layer->head.identity);
    return chain;
}

// Reads around the stream layers, so a test sees what has really reached the file and not what a
// layer still holds. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> Native(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The i * 7 term alone repeats every 256 bytes, which would hide a read from the wrong sector. The
// i >> 9 term shifts each 512-byte block: with seed 3, byte 0 is 3 and byte 512 is 4.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 7 + (i >> 9));
    return bytes;
}

// Fields a test does not set stay null or zero, as IORequest requires before use.
IORequest Blank(uint32_t op) {
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.operation = op;
    return request;
}

// The expected chains are compared by descriptor address, so both the choice of layers and their
// order count.
TEST(IOStack, MasksBuildTheirLayersInPushOrder) {
    const void* base = &kBaseOffsetLayer;
    const struct {
        uint32_t mask;
        std::vector<const void*> chain;  // from the top down to the terminal record
    } cases[] = {
        {0x0, {base, nullptr}},
        {0x80, {base, nullptr}},  // IOAlignUnit only comes with blockmap
        {0x1, {base, &kDirectLayer, nullptr}},
        {0x8001, {&kDirectLayer, nullptr}},
        {0x5, {base, &kMemoryLayer, nullptr}},  // one base layer: memory before direct
        {0x11, {&kLockingLayer, base, &kDirectLayer, nullptr}},
        {0x1D1, {&kLockingLayer, &kAlignUnitLayer, &kBlockmapLayer, &kUnbufferedLayer, base, &kDirectLayer, nullptr}},
    };
    for (const auto& c : cases) {
        IOLayer* top = BuildLayerStack(c.mask);
        EXPECT_EQ(Identities(top), c.chain) << std::hex << c.mask;
        // The top's mask is the OR of the bits of the layers present.
        uint32_t bits = 0;
        // The expected mask comes from the descriptors in the chain, not from the mask asked for.
        // For 0x80 the request bit must therefore be missing from the top record, because no such
        // layer was built.
        for (const void* id : c.chain) bits |= id ? static_cast<const IOLayer*>(id)->mask : 0;
        EXPECT_EQ(top->mask, bits) << std::hex << c.mask;
        FreeLayerStack(top);
    }
}

// A record's slot holds the nearest implementation at or below it, so one lookup is enough. Asking
// the record below in the same way gives the next implementation, which is what Forward relies on.
TEST(IOStack, EverySlotRunsTheTopmostImplementationAndFindsTheNextBelow) {
    IOLayer* top = BuildLayerStack(0x11);  // locking, baseoffset, direct
    // Read: locking, then baseoffset, then direct, then the terminal's refusal, one per record.
    const uint32_t read = IOSlotOf(IO_READ);
    EXPECT_EQ(top->slots[read], kLockingLayer.slots[read]);
    EXPECT_EQ(top->Next()->slots[read], kBaseOffsetLayer.slots[read]);
    EXPECT_EQ(top->Next()->Next()->slots[read], kDirectLayer.slots[read]);
    EXPECT_NE(top->Next()->Next()->Next()->slots[read], nullptr);
    // Open: no baseoffset implementation, so direct sits right below locking.
    const uint32_t open = IOSlotOf(IO_OPEN);
    EXPECT_EQ(top->slots[open], kLockingLayer.slots[open]);
    EXPECT_EQ(top->Next()->slots[open], kDirectLayer.slots[open]);
    FreeLayerStack(top);

    // No base layer: reads fail; the physical span, which no layer implements, is the terminal's true.
    IOLayer* bare = IOStackManager::GetStack(0);
    IOStream stream{};
    for (const auto& [op, result] : {std::pair{IO_READ, false}, {IO_GET_PHYSICAL_SPAN, true}, {IO_RELEASE_BUFFERS, false}}) {
        IORequest request = Blank(op);
        request.stream = &stream;
        EXPECT_EQ(CallDown(bare, &request), result) << op;
    }
}

// Runs 40 odd masks from 0x1001 to 0x104F. Bit 0x1000 names no layer but is still part of the key,
// so each round asks for a stack not yet built, and the count must rise by exactly one.
TEST(IOStack, TwoThreadsAskingForOneNewMaskLeaveOneStack) {
    for (uint32_t mask = 0x1001; mask < 0x1001 + 40 * 2; mask += 2) {
        const size_t before = IOStackManager::StackCount();
        std::latch start(2);
        IOLayer* seen[2] = {};
        auto ask = [&](int i) {
            start.arrive_and_wait();  // both ask at once
            seen[i] = IOStackManager::GetStack(mask);
        };
        std::thread a(ask, 0), b(ask, 1);
        // Both joins must come before seen is read; until then the threads may still be writing
        // their elements.
        a.join();
        b.join();
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(IOStackManager::StackCount(), before + 1) << std::hex << mask;
        EXPECT_EQ(IOStackManager::GetStack(mask), seen[0]);
    }
}

TEST(IOStack, EmptyReferencesAnswerWithTheirDefaults) {
    IOStreamRef none;
    uint32_t count = 5;
    uint8_t byte = 0;
    EXPECT_FALSE(StreamRead(none, &byte, 0, 1, &count));
    // The failed read leaves the caller's count as it was, not zeroed.
    EXPECT_EQ(count, 5u);
    EXPECT_FALSE(StreamWrite(none, &byte, 0, 1));
    EXPECT_TRUE(StreamFlush(none));
    EXPECT_TRUE(StreamSetSize(none, 4));
    EXPECT_EQ(StreamGetSize(none), ~uint64_t(0));
    EXPECT_EQ(StreamCurrentPosition(none), ~uint64_t(0));
    EXPECT_EQ(StreamStoredSize(none), ~uint64_t(0));
    EXPECT_EQ(StreamFilePosition(none), 0u);
    EXPECT_STREQ(StreamName(none), "");
    EXPECT_EQ(StreamOsFile(none), nullptr);
}

TEST(DiskLayers, DirectFileThroughTheBaseOffset) {
    thalgrim::testing::ScopedWorld world;
    fs::create_directories(world.NativePath(u"C:\\Data"));
    const std::vector<uint8_t> bytes = Pattern(2048, 3);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before OpenDiskFile looks at it.
    std::ofstream(world.NativePath(u"C:\\Data\\c.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    IOStreamRef stream;
    ASSERT_TRUE(OpenDiskFile("C:\\Data\\c.bin", 0, nullptr, &stream));
    EXPECT_EQ(StreamStoredSize(stream), 2048u);
    EXPECT_EQ(stream->entry.fileSize, 2048u);
    EXPECT_STREQ(StreamName(stream), "C:\\Data\\c.bin");
    EXPECT_EQ(stream->referenceCount.load(), 1u);
    {
        IOStreamRef copy = stream;
        EXPECT_EQ(stream->referenceCount.load(), 2u);
    }
    EXPECT_EQ(stream->referenceCount.load(), 1u);

    // From here stream offsets count from byte 512 of the file: the size drops to 1536, offset 0
    // reads file byte 512, and offset 100 reads byte 612.
    stream->baseOffset = 512;
    EXPECT_EQ(StreamGetSize(stream), 2048u - 512);
    uint8_t got[16];
    uint32_t count = 0;
    ASSERT_TRUE(StreamRead(stream, got, 0, sizeof got, &count));
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(0, std::memcmp(got, bytes.data() + 512, sizeof got));
    // The read that follows still lands at 612, so reopening must keep the base offset.
    ASSERT_TRUE(StreamReopen(stream));
    ASSERT_TRUE(StreamRead(stream, got, 100, sizeof got, &count));
    EXPECT_EQ(0, std::memcmp(got, bytes.data() + 612, sizeof got));
    EXPECT_FALSE(StreamWrite(stream, got, 0, sizeof got));  // opened for reading

    IOStreamRef missing;
    EXPECT_FALSE(OpenDiskFile("C:\\Data\\none.bin", 0, nullptr, &missing));
    EXPECT_FALSE(missing);
    // A new file is refused when it exists, unless asked to take it.
    IOStreamRef created;
    EXPECT_FALSE(CreateDiskFile("C:\\Data\\c.bin", 0, &created));
    // 0x20 is IO_OPEN_LOCKING, so this file also goes through the locking layer.
    ASSERT_TRUE(CreateDiskFile("C:\\Data\\n.bin", 0x20, &created));
    ASSERT_TRUE(StreamWrite(created, bytes.data(), 0, 100));
    EXPECT_EQ(StreamGetSize(created), 100u);
    ASSERT_TRUE(StreamSetSize(created, 40));
    // Drops the only reference, which closes the file before its size is taken natively.
    created.Reset();
    EXPECT_EQ(fs::file_size(world.NativePath(u"C:\\Data\\n.bin")), 40u);
}

// With only the memory bit there is no file and no name; the stream begins at 32768 bytes.
TEST(DiskLayers, MemoryLayerGrowsOnWriteAndRefusesReadsPastItsEnd) {
    IORequest request = Blank(IO_OPEN);
    IOStreamRef stream;
    ASSERT_TRUE(OpenStream(LAYER_MEMORY, &request, &stream));
    EXPECT_EQ(StreamGetSize(stream), kMemoryLayerDefaultSize);
    const std::vector<uint8_t> bytes = Pattern(100, 9);
    // Starts beyond the current end, so the layer has to grow over the gap. The new size is
    // exactly 40000 + 100, not rounded up to a larger block.
    ASSERT_TRUE(StreamWrite(stream, bytes.data(), 40000, 100));
    EXPECT_EQ(StreamGetSize(stream), 40100u);
    uint8_t got[200];
    uint32_t count = 0;
    ASSERT_TRUE(StreamRead(stream, got, 40000, sizeof got, &count));
    EXPECT_EQ(count, 100u);  // cut to the end
    EXPECT_EQ(0, std::memcmp(got, bytes.data(), 100));
    EXPECT_FALSE(StreamRead(stream, got, 40101, 1, &count));
    EXPECT_FALSE(StreamWrite(stream, got, 0xFFFFFFF0ull, 100));  // the end overflows 32 bits
    ASSERT_TRUE(StreamSetSize(stream, 10));
    EXPECT_EQ(StreamGetSize(stream), 10u);
}

TEST(DiskLayers, UnbufferedFilesKeepTheirTrueSizeAndZeroTheirPadding) {
    thalgrim::testing::ScopedWorld world;
    fs::create_directories(world.NativePath(u"C:\\Data"));
    const std::string native = world.NativePath(u"C:\\Data\\u.bin");
    // The filler is nonzero so that stale bytes left in the padding can be told from zeros.
    std::ofstream(native, std::ios::binary) << std::string(4096, '\xEE');

    const uint32_t mask = UnbufferedAlignmentMask("C:\\Data\\u.bin");
    // The fallback has to be ruled out first, because 0xFFFF would also pass the power-of-two
    // check below.
    ASSERT_NE(mask, 0xFFFFu);
    EXPECT_EQ((mask + 1) & mask, 0u);  // a power of two

    IOStreamRef stream;
    ASSERT_TRUE(OpenDiskFile("C:\\Data\\u.bin", IO_OPEN_UNBUFFERED | IO_OPEN_WRITE, nullptr, &stream));
    EXPECT_EQ(StreamGetSize(stream), 4096u);
    // An odd count goes through the bounce buffer, which then holds the old bytes.
    std::vector<uint8_t> got(1000);
    uint32_t count = 0;
    // Besides testing the read, this loads the bounce buffer with 0xEE, which the later write must
    // not leak into its padding.
    ASSERT_TRUE(StreamRead(stream, got.data(), 0, 1000, &count));
    EXPECT_EQ(count, 1000u);
    EXPECT_EQ(got, std::vector<uint8_t>(1000, 0xEE));
    ASSERT_TRUE(StreamSetSize(stream, 1000));
    EXPECT_EQ(StreamGetSize(stream), 1000u);
    const std::vector<uint8_t> bytes = Pattern(1000, 1);
    ASSERT_TRUE(StreamWrite(stream, bytes.data(), 0, 1000));
    // On disk: whole sectors, the padding zero rather than what the bounce buffer held.
    const std::vector<uint8_t> onDisk = Native(native);
    // The stream is still open, so the file is longer than the 1000 bytes the stream reports. With
    // 512-byte sectors it would hold 1024 bytes, the last 24 of them zero.
    ASSERT_EQ(onDisk.size() % (mask + 1), 0u);
    ASSERT_GE(onDisk.size(), 1000u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), onDisk.begin()));
    EXPECT_EQ(std::vector<uint8_t>(onDisk.begin() + 1000, onDisk.end()), std::vector<uint8_t>(onDisk.size() - 1000, 0));
    // Closing cuts the file back from whole sectors to its true size.
    stream.Reset();
    EXPECT_EQ(fs::file_size(native), 1000u);

    // A new file written with one unaligned write is exactly that long after the close.
    IOStreamRef created;
    ASSERT_TRUE(CreateDiskFile("C:\\Data\\v.bin", 0, &created));
    // The buffered stream has to let go of the file before it is opened again unbuffered.
    created.Reset();
    ASSERT_TRUE(OpenDiskFile("C:\\Data\\v.bin", IO_OPEN_UNBUFFERED | IO_OPEN_WRITE, nullptr, &stream));
    ASSERT_TRUE(StreamWrite(stream, bytes.data(), 0, 1000));
    stream.Reset();
    EXPECT_EQ(fs::file_size(world.NativePath(u"C:\\Data\\v.bin")), 1000u);
    EXPECT_EQ(Native(world.NativePath(u"C:\\Data\\v.bin")), bytes);
}

TEST(DiskLayers, SectorSizeOfAVolumeThatCannotBeAskedIsTheFallbackMask) {
    thalgrim::testing::ScopedWorld world;
    // A relative path names no volume to ask.
    EXPECT_EQ(UnbufferedAlignmentMask("relative\\name.bin"), 0xFFFFu);
    platform::faults::Arm("GetDiskFreeSpaceW", 1, ERROR_NOT_READY);
    EXPECT_EQ(UnbufferedAlignmentMask("C:\\name.bin"), 0xFFFFu);
    platform::faults::Clear();
    // The same path now gets a real answer, so the fallback came from the armed failure and was
    // not remembered.
    EXPECT_NE(UnbufferedAlignmentMask("C:\\name.bin"), 0xFFFFu);
}

TEST(DiskLayers, BlockmapTakesWholeUnitsOrWritesReachingTheEnd) {
    thalgrim::testing::ScopedWorld world;
    fs::create_directories(world.NativePath(u"C:\\Data"));
    // One byte more than a unit, so the length alone never qualifies as whole units and acceptance
    // depends on the offset and the end of the file.
    const std::vector<uint8_t> bytes = Pattern(kAlignUnitSize + 1, 5);
    const struct {
        uint64_t offset;
        bool ok;
    } cases[] = {{0, true}, {1, false}};
    for (const auto& c : cases) {
        IOStreamRef created;
        // The second round meets the file left by the first, hence the flag. The size of 0
        // expected after the refused write also needs this call to leave the file empty.
        ASSERT_TRUE(CreateDiskFile("C:\\Data\\b.bin", IO_OPEN_CREATE_EXISTING, &created));
        created.Reset();
        // direct, baseoffset, blockmap: the blockmap layer on its own.
        IORequest request = Blank(IO_OPEN);
        request.name = "C:\\Data\\b.bin";
        request.openFlags = Velmora::File::MODE_READ | Velmora::File::MODE_WRITE | Velmora::File::MODE_SHARE_READ;
        IOStreamRef stream;
        // Without LAYER_ALIGN_UNIT nothing gathers writes into units, so the blockmap layer sees
        // each write exactly as given.
        ASSERT_TRUE(OpenStream(LAYER_DIRECT | LAYER_BLOCKMAP, &request, &stream));
        // At offset 0 the write starts on a unit boundary and reaches past the end of the empty
        // file, so its odd length is accepted. At offset 1 it starts inside a unit and is refused.
        EXPECT_EQ(StreamWrite(stream, bytes.data(), c.offset, uint32_t(bytes.size())), c.ok) << c.offset;
        EXPECT_EQ(StreamGetSize(stream), c.ok ? bytes.size() : 0u);
        // Whole units at unit boundaries are always taken, wherever the end of the file is.
        if (c.ok) {
            EXPECT_TRUE(StreamWrite(stream, bytes.data(), 0, kAlignUnitSize));
            // Short of the end and not whole units: refused.
            EXPECT_FALSE(StreamWrite(stream, bytes.data(), 0, 100));
        }
    }
}

// The cache has kAlignUnitSlots, that is four, units, so touching a fifth forces one out. The test
// follows which unit goes, and that the others stay readable until the close.
TEST(DiskLayers, AlignUnitWritesBackTheLeastRecentlyUsedDirtyUnit) {
    thalgrim::testing::ScopedWorld world;
    fs::create_directories(world.NativePath(u"C:\\Data"));
    const std::string native = world.NativePath(u"C:\\Data\\a.bin");
    IOStreamRef created;
    ASSERT_TRUE(CreateDiskFile("C:\\Data\\a.bin", 0, &created));
    created.Reset();
    IOStreamRef stream;
    ASSERT_TRUE(OpenDiskFile("C:\\Data\\a.bin", IO_OPEN_BLOCKMAP | IO_OPEN_WRITE, nullptr, &stream));

    // Ten bytes into each of units 0 to 3: all four cached, none on disk.
    std::vector<std::vector<uint8_t>> marks;
    for (uint8_t u = 0; u < 5; ++u) marks.push_back(Pattern(10, uint8_t(0x40 + u)));
    for (uint64_t u = 0; u < 4; ++u) ASSERT_TRUE(StreamWrite(stream, marks[u].data(), u * kAlignUnitSize, 10));
    // The stream already reports three units and ten bytes while the file is still empty, so its
    // size must come from the cached state.
    EXPECT_EQ(fs::file_size(native), 0u);
    EXPECT_EQ(StreamGetSize(stream), 3 * uint64_t(kAlignUnitSize) + 10);
    // Using unit 0 again leaves unit 1 the least recently used.
    uint8_t got[10];
    uint32_t count = 0;
    // A read counts as use too. If only the order of arrival mattered, unit 0 would be the one
    // written back below.
    ASSERT_TRUE(StreamRead(stream, got, 0, 10, &count));
    EXPECT_EQ(0, std::memcmp(got, marks[0].data(), 10));
    // A fifth unit writes unit 1 back, whole, and nothing else.
    ASSERT_TRUE(StreamWrite(stream, marks[4].data(), 4 * uint64_t(kAlignUnitSize), 10));
    std::vector<uint8_t> onDisk = Native(native);
    // Unit 1 ends at two units, which sets the file's length. Unit 0 is then a gap that reads as
    // zeros, showing that its mark is still only in the cache.
    ASSERT_EQ(onDisk.size(), 2 * size_t(kAlignUnitSize));
    EXPECT_TRUE(std::equal(marks[1].begin(), marks[1].end(), onDisk.begin() + kAlignUnitSize));
    EXPECT_EQ(std::vector<uint8_t>(onDisk.begin(), onDisk.begin() + 10), std::vector<uint8_t>(10, 0));

    // Reads outside the file: at its end nothing, past it the range error.
    const uint64_t end = 4 * uint64_t(kAlignUnitSize) + 10;
    EXPECT_EQ(StreamGetSize(stream), end);
    ASSERT_TRUE(StreamRead(stream, got, end, 10, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(StreamRead(stream, got, end + 1, 10, &count));
    const Velmora::File::ErrorRecord* error = Velmora::File::GetErrorRecord();
    ASSERT_NE(error->chain, nullptr);
    EXPECT_EQ(error->chain->code, 10u);
    EXPECT_EQ(error->chain->category, 1u);
    EXPECT_STREQ(error->chain->message, "IOAlignUnit::Read - Range Error");

    // A whole unit read straight into the caller's buffer still sees a dirty cached unit.
    std::vector<uint8_t> unit(kAlignUnitSize);
    // Unit 3 has not been written back, so the file alone could not supply its mark.
    ASSERT_TRUE(StreamRead(stream, unit.data(), 3 * uint64_t(kAlignUnitSize), kAlignUnitSize, &count));
    EXPECT_EQ(count, kAlignUnitSize);
    EXPECT_TRUE(std::equal(marks[3].begin(), marks[3].end(), unit.begin()));

    stream.Reset();
    onDisk = Native(native);
    // The close writes the remaining units, yet the length is four units and ten bytes, not five
    // whole units.
    ASSERT_EQ(onDisk.size(), end);
    for (uint64_t u = 0; u < 5; ++u) {
        EXPECT_TRUE(std::equal(marks[u].begin(), marks[u].end(), onDisk.begin() + u * kAlignUnitSize)) << u;
    }
}

// Four threads share one stream, and so one position and one file. Each read must get the bytes of
// its own offset.
TEST(DiskLayers, LockedStreamServesThreadsAtOnce) {
    thalgrim::testing::ScopedWorld world;
    fs::create_directories(world.NativePath(u"C:\\Data"));
    const std::vector<uint8_t> bytes = Pattern(64 * 1024, 11);
    std::ofstream(world.NativePath(u"C:\\Data\\l.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    IOStreamRef stream;
    ASSERT_TRUE(OpenDiskFile("C:\\Data\\l.bin", IO_OPEN_LOCKING, nullptr, &stream));
    ASSERT_NE(stream->lock, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            uint8_t got[512];
            for (int i = 0; i < 200; ++i) {
                // The product runs from 0 to 799 * 61 = 48739, below the limit of 65024, so all
                // 800 offsets differ and every read fits inside the file.
                const uint64_t at = uint64_t((t * 200 + i) * 61 % (bytes.size() - sizeof got));
                uint32_t count = 0;
                if (!StreamRead(stream, got, at, sizeof got, &count) || count != sizeof got ||
                    std::memcmp(got, bytes.data() + at, sizeof got) != 0) {
                    // Failures are only counted here and are checked once, after all threads have
                    // joined.
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
