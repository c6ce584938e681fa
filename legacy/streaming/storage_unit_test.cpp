#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/file.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/streaming/storage_stats.h"
#include "legacy/streaming/storage_unit.h"
#include "platform/core/faults.h"
#include "testing/streaming_host.h"
#include "testing/world.h"

namespace {

using namespace Velmora::Storage;

constexpr uint64_t kChunk = 16384;
constexpr uint64_t kSize = 3 * kChunk + 1000;  // four chunks, the last one short

std::vector<uint8_t> Pattern(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = uint8_t((i * 131 + i / 977) & 0xff);
    return bytes;
}

// A remote source over bytes in memory: it journals every read and fails on demand.
class FakeSource : public StorageSource {
public:
    explicit FakeSource(std::vector<uint8_t> bytes) : StorageSource(kSourceHttp), bytes_(std::move(bytes)) {}
    bool Read(void* buffer, uint64_t offset, uint64_t length) override {
        std::lock_guard<std::mutex> guard(mutex_);
        reads_.push_back({offset, length});
        if (fail_ || offset + length > bytes_.size()) return false;
        std::memcpy(buffer, bytes_.data() + offset, size_t(length));
        return true;
    }
    bool TrimPresentFront(ChunkRange&) override { return false; }
    bool MeasureMissingRun(ChunkRange&) override { return false; }
    bool AlignRange(ChunkRange&) override { return true; }

    std::vector<std::pair<uint64_t, uint64_t>> Reads() {
        std::lock_guard<std::mutex> guard(mutex_);
        return reads_;
    }
    void ClearReads() {
        std::lock_guard<std::mutex> guard(mutex_);
        reads_.clear();
    }
    void SetFail(bool fail) {
        std::lock_guard<std::mutex> guard(mutex_);
        fail_ = fail;
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::vector<std::pair<uint64_t, uint64_t>> reads_;
    bool fail_ = false;
};

const Velmora::Debug::ErrorInfo* NewestError() {
    Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    return record ? record->chain : nullptr;
}

class StorageUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        legacy_test::ShortenPauses();
        ASSERT_TRUE(Velmora::File::CreateDirectory("C:\\stream", false));
        Velmora::File::GetCurrentStack(stack_);
        ASSERT_TRUE(host_.Started());
    }
    void TearDown() override {
        host_.Stop();
        legacy_test::RestorePauses();
    }

    // A unit of the path with a partial file and a fake remote source over `remote`.
    StorageUnit* MakeUnit(const char* path, const std::vector<uint8_t>& remote, FakeSource** fake) {
        StorageUnit* unit = host_.PrecreateUnit(path);
        if (!unit) return nullptr;
        unit->SetSize(remote.size());
        unit->SetBackingStore(PartialFile::Open(stack_, path, remote.size(), 5));
        unit->SetCacheSource(new CacheSource());
        *fake = new FakeSource(remote);
        unit->SetHttpSource(*fake);
        return unit->GetBackingStore() ? unit : nullptr;
    }

    thalgrim::testing::ScopedWorld world_;
    Velmora::File::StackRef stack_;
    thalgrim::testing::StreamingStorageHost host_;
};

TEST_F(StorageUnitTest, PresentThenMissingReadsLocallyThenFetchesTheMissingChunkWhole) {
    std::vector<uint8_t> remote = Pattern(kSize);
    FakeSource* fake = nullptr;
    StorageUnit* unit = MakeUnit("C:\\stream\\a.bin", remote, &fake);
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(unit->GetBackingStore()->WriteChunks(remote.data(), 0, int32_t(kChunk)));

    // Starts inside present chunk 0 and ends inside missing chunk 1: chunk 0 locally, then
    // chunk 1 fetched whole into a slot, of which 500 bytes are wanted.
    std::vector<uint8_t> out(kChunk - 100 + 500);
    uint64_t amount = out.size();
    ASSERT_TRUE(unit->FetchData(100, &amount, out.data()));
    EXPECT_EQ(amount, out.size());
    EXPECT_EQ(0, std::memcmp(out.data(), remote.data() + 100, out.size()));
    EXPECT_EQ(fake->Reads(), (std::vector<std::pair<uint64_t, uint64_t>>{{kChunk, kChunk}}));

    // The writer stores the fetched chunk; the next read of it stays local.
    ASSERT_TRUE(host_.WaitForWrites());
    EXPECT_TRUE(IsRangeLocal(unit, kChunk, kChunk));
    EXPECT_FALSE(IsRangeLocal(unit, 2 * kChunk, 1));
    fake->ClearReads();
    amount = 200;
    ASSERT_TRUE(unit->FetchData(kChunk + 10, &amount, out.data()));
    EXPECT_TRUE(fake->Reads().empty());
    EXPECT_EQ(0, std::memcmp(out.data(), remote.data() + kChunk + 10, 200));
}

TEST_F(StorageUnitTest, WholeChunksAreFetchedStraightAndTheShortTailThroughASlot) {
    std::vector<uint8_t> remote = Pattern(kSize);
    FakeSource* fake = nullptr;
    StorageUnit* unit = MakeUnit("C:\\stream\\b.bin", remote, &fake);
    ASSERT_NE(unit, nullptr);
    uint64_t before = GetDownloadStatistics().downloaded;

    // More than the file holds: the amount is cut to its end.
    std::vector<uint8_t> out(kSize + 5000);
    uint64_t amount = out.size();
    ASSERT_TRUE(unit->FetchData(0, &amount, out.data()));
    EXPECT_EQ(amount, kSize);
    EXPECT_EQ(0, std::memcmp(out.data(), remote.data(), kSize));
    EXPECT_EQ(fake->Reads(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3 * kChunk}, {3 * kChunk, 1000}}));
    EXPECT_EQ(GetDownloadStatistics().downloaded - before, kSize);

    ASSERT_TRUE(host_.WaitForWrites());
    EXPECT_TRUE(IsRangeLocal(unit, 0, kSize));
    fake->ClearReads();
    std::vector<uint8_t> again(kSize);
    amount = kSize;
    ASSERT_TRUE(unit->FetchData(0, &amount, again.data()));
    EXPECT_TRUE(fake->Reads().empty());
    EXPECT_EQ(again, remote);
    EXPECT_EQ(ChunkPool::Instance().GetStatistics().slotsInUse, 0u);
}

TEST_F(StorageUnitTest, AFullPoolStoresAlignedPiecesAtOnceAndFailsUnalignedOnes) {
    std::vector<uint8_t> remote = Pattern(kSize);
    FakeSource* fake = nullptr;
    StorageUnit* unit = MakeUnit("C:\\stream\\c.bin", remote, &fake);
    ASSERT_NE(unit, nullptr);
    ChunkPool& pool = ChunkPool::Instance();
    PoolHandle most = pool.AllocateExact(127), last = pool.AllocateExact(1);
    ASSERT_FALSE(PoolHandleEmpty(most));
    ASSERT_FALSE(PoolHandleEmpty(last));

    std::vector<uint8_t> out(kChunk);
    uint64_t amount = kChunk;
    ASSERT_TRUE(unit->FetchData(kChunk, &amount, out.data()));
    EXPECT_EQ(0, std::memcmp(out.data(), remote.data() + kChunk, kChunk));
    EXPECT_EQ(unit->QueuedJobs(), 0u);
    EXPECT_TRUE(IsRangeLocal(unit, kChunk, kChunk));  // written on this thread

    amount = 10;
    EXPECT_FALSE(unit->FetchData(2 * kChunk + 7, &amount, out.data()));
    const Velmora::Debug::ErrorInfo* error = NewestError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, kFetchErrorCode);
    EXPECT_EQ(error->category, kCategoryStorageFetch);
    EXPECT_STREQ(error->message, "Velmora::Storage::StorageUnit::FetchData - fail to fetch remote unaligned data: "
                                 "offset 32775 amount 10");
    pool.ReleaseSlots(most);
    pool.ReleaseSlots(last);
}

TEST_F(StorageUnitTest, AChunkWhoseStoreFailsStaysMissing) {
    std::vector<uint8_t> remote = Pattern(kSize);
    FakeSource* fake = nullptr;
    StorageUnit* unit = MakeUnit("C:\\stream\\h.bin", remote, &fake);
    ASSERT_NE(unit, nullptr);
    ChunkPool& pool = ChunkPool::Instance();
    PoolHandle most = pool.AllocateExact(127), last = pool.AllocateExact(1);
    ASSERT_FALSE(PoolHandleEmpty(last));

    // With the pool full the chunk is stored on this thread, and the disk refuses it: the read
    // has its bytes, the chunk is not taken as present and is fetched again next time.
    platform::faults::Arm("WriteFile", 1, ERROR_DISK_FULL);
    std::vector<uint8_t> out(kChunk);
    uint64_t amount = kChunk;
    ASSERT_TRUE(unit->FetchData(0, &amount, out.data()));
    platform::faults::Clear();
    EXPECT_EQ(0, std::memcmp(out.data(), remote.data(), kChunk));
    EXPECT_FALSE(IsRangeLocal(unit, 0, kChunk));
    fake->ClearReads();
    ASSERT_TRUE(unit->FetchData(0, &amount, out.data()));
    EXPECT_EQ(fake->Reads().size(), 1u);
    EXPECT_TRUE(IsRangeLocal(unit, 0, kChunk));
    pool.ReleaseSlots(most);
    pool.ReleaseSlots(last);
}

TEST_F(StorageUnitTest, FailuresNameThePieceAndOffsetsAtTheEndFail) {
    std::vector<uint8_t> remote = Pattern(kSize);
    FakeSource* fake = nullptr;
    StorageUnit* unit = MakeUnit("C:\\stream\\d.bin", remote, &fake);
    ASSERT_NE(unit, nullptr);
    std::vector<uint8_t> out(kSize);
    uint64_t amount = 10;
    EXPECT_FALSE(unit->FetchData(kSize, &amount, out.data()));
    EXPECT_FALSE(unit->FetchData(kSize + 1, &amount, out.data()));
    EXPECT_FALSE(unit->FetchData(0, &amount, nullptr));
    EXPECT_TRUE(fake->Reads().empty());

    // The first chunk arrives, the source then fails: the error names the aligned piece.
    amount = kChunk;
    ASSERT_TRUE(unit->FetchData(0, &amount, out.data()));
    ASSERT_TRUE(host_.WaitForWrites());
    fake->SetFail(true);
    amount = 3 * kChunk;
    EXPECT_FALSE(unit->FetchData(0, &amount, out.data()));
    ASSERT_NE(NewestError(), nullptr);
    EXPECT_STREQ(NewestError()->message, "Velmora::Storage::StorageUnit::FetchData - fail to fetch remote aligned "
                                         "data: offset 16384 amount 32768");
    EXPECT_EQ(0, std::memcmp(out.data(), remote.data(), kChunk));  // what was read stays

    // Without a backing store the source is asked for the whole amount; without any source, no read.
    fake->SetFail(false);
    fake->ClearReads();
    unit->SetBackingStore(nullptr);
    amount = 5000;
    ASSERT_TRUE(unit->FetchData(700, &amount, out.data()));
    EXPECT_EQ(fake->Reads(), (std::vector<std::pair<uint64_t, uint64_t>>{{700, 5000}}));
    unit->SetHttpSource(nullptr);
    EXPECT_FALSE(unit->FetchData(700, &amount, out.data()));
}

// A registry whose writer never runs, so that jobs stay queued.
class StorageRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        legacy_test::ShortenPauses();
        ASSERT_TRUE(Velmora::File::CreateDirectory("C:\\stream", false));
        Velmora::File::GetCurrentStack(stack_);
    }
    void TearDown() override {
        if (StorageInitialized()) {
            StorageWriterEnded();
            StorageShutdown();
        }
        legacy_test::RestorePauses();
    }
    void Start() { ASSERT_TRUE(InstallStorageRegistry(::CreateEventW(nullptr, FALSE, FALSE, nullptr))); }

    thalgrim::testing::ScopedWorld world_;
    Velmora::File::StackRef stack_;
};

TEST_F(StorageRegistryTest, UnitsAreSharedByIdCountedAndOnlyMadeWhenAllowed) {
    EXPECT_EQ(GetStorageUnit(7, true), nullptr);  // before the start-up
    Start();
    EXPECT_FALSE(InstallStorageRegistry(nullptr));
    EXPECT_EQ(GetStorageUnit(0, true), nullptr);
    EXPECT_EQ(GetStorageUnit(7, false), nullptr);
    StorageUnit* unit = GetStorageUnit(7, true);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->ChunkSize(), 16384);
    EXPECT_EQ(GetStorageUnit(7, false), unit);
    {
        StorageUnitRef ref(7, false);
        EXPECT_EQ(ref.Get(), unit);
        ref.Assign(8, false);  // nothing under 8: the reference goes, the id is not kept
        EXPECT_EQ(ref.Get(), nullptr);
        EXPECT_EQ(ref.Id(), 0u);
    }
    ReleaseStorageUnit(7);
    EXPECT_EQ(GetStorageUnit(7, false), unit);
    ReleaseStorageUnit(7);
    ReleaseStorageUnit(7);  // the last reference: gone
    EXPECT_EQ(GetStorageUnit(7, false), nullptr);
}

TEST_F(StorageRegistryTest, TheLastReleaseDropsQueuedJobsAndTheirChunksStayMissing) {
    Start();
    const char* path = "C:\\stream\\e.bin";
    std::vector<uint8_t> remote = Pattern(kSize);
    uint32_t inUse = ChunkPool::Instance().GetStatistics().slotsInUse;
    {
        StorageUnitRef ref(42, true);
        ASSERT_TRUE(ref);
        ref->SetSize(kSize);
        ref->SetBackingStore(PartialFile::Open(stack_, path, kSize, 5));
        ref->SetHttpSource(new FakeSource(remote));
        std::vector<uint8_t> out(2 * kChunk);
        uint64_t amount = out.size();
        ASSERT_TRUE(ref->FetchData(0, &amount, out.data()));
        EXPECT_EQ(ref->QueuedJobs(), 1u);
        EXPECT_EQ(QueuedJobCount(), 1u);
        EXPECT_EQ(ChunkPool::Instance().GetStatistics().slotsInUse, inUse + 2);
    }
    EXPECT_EQ(GetStorageUnit(42, false), nullptr);
    EXPECT_EQ(QueuedJobCount(), 0u);
    EXPECT_EQ(ChunkPool::Instance().GetStatistics().slotsInUse, inUse);
    PartialFile* file = PartialFile::Open(stack_, path, kSize, 5);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsRangePresent(0, 1));
    delete file;
}

TEST_F(StorageRegistryTest, ShutdownWaitsForTheWriterForgetsUnitsAndHalfChunks) {
    const char* path = "C:\\stream\\f.bin";
    std::vector<uint8_t> half(kChunk / 2, 0x11);
    {
        thalgrim::testing::StreamingStorageHost host;
        ASSERT_TRUE(host.Started());
        StorageUnitRef held(9, true);
        ASSERT_TRUE(held);
        PartialFile* file = PartialFile::Open(stack_, path, kSize, 5);
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(file->Write(half.data(), 0, int32_t(half.size())));
        delete file;  // the half chunk is remembered for the path
        host.Stop();
        EXPECT_FALSE(StorageInitialized());
        EXPECT_EQ(GetStorageUnit(9, true), nullptr);
        EXPECT_TRUE(held);  // still usable by its holder; its release destroys it
    }
    PartialFile* file = PartialFile::Open(stack_, path, kSize, 5);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Write(half.data(), kChunk / 2, int32_t(half.size())));
    EXPECT_FALSE(file->IsRangePresent(0, kChunk));  // the first half was forgotten
    delete file;
}

TEST_F(StorageUnitTest, ConcurrentReadersOfOneUnitSeeTheRemoteBytes) {
    // Whole-chunk reads only: an unaligned piece fails by design while the writer has every
    // slot, and four readers fetching the same chunks can keep it that busy.
    std::vector<uint8_t> remote = Pattern(40 * kChunk);
    FakeSource* fake = nullptr;
    StorageUnit* unit = MakeUnit("C:\\stream\\g.bin", remote, &fake);
    ASSERT_NE(unit, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Each reader walks the file from its own chunk in runs of its own length.
            uint64_t step = uint64_t(t + 1) * kChunk;
            std::vector<uint8_t> out(step);
            for (uint64_t at = uint64_t(t) * kChunk; at < remote.size(); at += step) {
                uint64_t amount = step;
                if (!unit->FetchData(at, &amount, out.data()) ||
                    std::memcmp(out.data(), remote.data() + at, size_t(amount)) != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(host_.WaitForWrites());
    EXPECT_TRUE(IsRangeLocal(unit, 0, remote.size()));
    EXPECT_EQ(ChunkPool::Instance().GetStatistics().slotsInUse, 0u);
}

// ---- download statistics ----

uint64_t g_now = 0;
uint64_t FakeClock() { return g_now; }

struct Report {
    uint64_t downloaded;
    uint64_t rate;
};
std::vector<Report> g_reports;
void Record(uint64_t c1, uint64_t c2, uint64_t downloaded, uint64_t rate, void*) {
    EXPECT_EQ(c1, 3u);
    EXPECT_EQ(c2, 4u);
    g_reports.push_back({downloaded, rate});
}

class DownloadStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000000;
        g_reports.clear();
        SetStatisticsClock(FakeClock);
        ResetDownloadStatistics();
        SetHostCounters(3, 4);
        SetDownloadProgressCallback(Record, nullptr);
        EnableDownloadReporting(true);
    }
    void TearDown() override {
        EnableDownloadReporting(false);
        SetDownloadProgressCallback(nullptr, nullptr);
        SetQuietStart(true);
        SetStatisticsClock(nullptr);
        ResetDownloadStatistics();
    }
};

TEST_F(DownloadStatisticsTest, QuietStartThenRateFromTheRing) {
    // Quiet for the first 5000 ms.
    g_now += 200;
    AddDownloadedBytes(1000);
    g_now += kStatisticsQuietStartMs - 201;
    AddDownloadedBytes(1000);
    EXPECT_TRUE(g_reports.empty());

    // From here reports come at once; while A and B are one sample, the newest is taken against
    // the start.
    ResetDownloadStatistics();
    SetQuietStart(false);
    g_now += 1000;
    AddDownloadedBytes(30000);  // sample 1: 30000 at 1000 ms
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].rate, 30000u);  // (30000 / 1000) * 1000
    g_now += 50;
    AddDownloadedBytes(10000);  // under 101 ms: no new sample
    EXPECT_EQ(g_reports.back().downloaded, 40000u);
    EXPECT_EQ(g_reports.back().rate, 30000u);
    g_now += 51;
    AddDownloadedBytes(10000);  // 101 ms after sample 1: sample 2 (50000 at 1101)
    EXPECT_EQ(g_reports.back().rate, 50000u / 1101u * 1000u);  // A and B are both sample 1
    g_now += 200;
    AddDownloadedBytes(25000);  // sample 3: A sample 1, B sample 2
    EXPECT_EQ(g_reports.back().rate, (50000u - 30000u) / 101u * 1000u);
}

TEST_F(DownloadStatisticsTest, TheRingWrapsAfter51Samples) {
    SetQuietStart(false);
    for (int i = 1; i <= 60; ++i) {
        g_now += 1000;
        AddDownloadedBytes(uint64_t(i) * 1000);  // sample i: total i(i+1)/2 * 1000 at i s
    }
    // After 60 samples the ring holds 10..60: A is sample 10, B sample 59.
    uint64_t totalA = 10 * 11 / 2 * 1000, totalB = 59 * 60 / 2 * 1000;
    EXPECT_EQ(CurrentDownloadRate(), (totalB - totalA) / (49 * 1000) * 1000);
    EXPECT_EQ(GetDownloadStatistics().downloaded, 60u * 61u / 2u * 1000u);
}

}  // namespace
