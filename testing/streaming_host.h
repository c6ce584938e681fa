// The storage start-up the streaming storage expects of its host, for tests: the unit registry,
// the writer's wake-up event and the writer thread that stores the fetched chunks queued by the
// storage units, and the creation of a file's unit before the streaming layer opens it (the open
// asks the registry without creating one).
//
//     thalgrim::testing::StreamingStorageHost host;          // started
//     Velmora::Storage::StorageUnit* unit = host.PrecreateUnit("C:\\game\\data.bin");
//     ... unit->FetchData(...) ...
//     ASSERT_TRUE(host.WaitForWrites());                     // every queued chunk stored
//     host.Stop();                                           // StorageShutdown, writer joined
//
// Header only: the testing library is built below the legacy library, which a test that uses
// this links anyway.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/inode_registry.h"
#include "legacy/streaming/storage_unit.h"

namespace thalgrim::testing {

class StreamingStorageHost {
public:
    // Starts the storage; Started() is false when it was started already or the event failed.
    StreamingStorageHost() {
        HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!event) return;
        if (!Velmora::Storage::InstallStorageRegistry(event)) {
            ::CloseHandle(event);
            return;
        }
        started_ = true;
        writer_ = std::thread([this, event] { WriterLoop(event); });
    }
    ~StreamingStorageHost() { Stop(); }
    StreamingStorageHost(const StreamingStorageHost&) = delete;
    StreamingStorageHost& operator=(const StreamingStorageHost&) = delete;

    bool Started() const { return started_; }

    // Gives back the units it made, then shuts the storage down and joins the writer.
    void Stop() {
        if (!started_) return;
        units_.clear();
        Velmora::Storage::StorageShutdown();
        if (writer_.joinable()) writer_.join();
        started_ = false;
    }

    // Waits until no job is queued and the writer is between passes; false after the time-out.
    bool WaitForWrites(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return !busy_ && Velmora::Storage::QueuedJobCount() == 0; });
    }

    // Jobs the writer has stored so far.
    size_t JobsStored() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stored_;
    }

    // The unit of the path, made now when it does not exist yet; the host keeps one reference to
    // it until ReleaseUnit or Stop.
    Velmora::Storage::StorageUnit* PrecreateUnit(const char* path) {
        uint32_t id = Velmora::Inode::GetInodeNumber(path);
        auto it = units_.find(id);
        if (it != units_.end()) return it->second.Get();
        Velmora::Storage::StorageUnitRef ref(id, true);
        Velmora::Storage::StorageUnit* unit = ref.Get();
        if (unit) units_.emplace(id, std::move(ref));
        return unit;
    }
    void ReleaseUnit(const char* path) { units_.erase(Velmora::Inode::GetInodeNumber(path)); }

private:
    void WriterLoop(HANDLE event) {
        for (;;) {
            ::WaitForSingleObject(event, INFINITE);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_ = true;
            }
            bool ending = Velmora::Storage::StorageShuttingDown();
            size_t n = ending ? 0 : Velmora::Storage::StoreQueuedJobs();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_ = false;
                stored_ += n;
            }
            changed_.notify_all();
            if (ending) break;
        }
        Velmora::Storage::StorageWriterEnded();
    }

    bool started_ = false;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
    size_t stored_ = 0;
    std::map<uint32_t, Velmora::Storage::StorageUnitRef> units_;
};

}  // namespace thalgrim::testing
