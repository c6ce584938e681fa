// A downloader for the update's tests: it serves resources from a script on a thread of its own
// (standing in for the network thread), in chunks, and can corrupt, withhold sizes, hold a
// download until it is cancelled, and confirm, ignore or refuse its shutdown.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_dl2/downloader/downloader.h"

namespace vesp::test {

// Runs queued jobs one at a time, in order, on its own thread. Download settles the reply in the
// caller's thread and queues a job. That job lets Serve feed the sink, then stores the result,
// ends the sink and invokes the completion action. Shutdown and the destructor set a cancel flag
// that is never cleared, so a job starting afterwards ends as cancelled. One mutex guards the
// queue, the request record and the flags, and one condition variable serves all the waits.
class FakeDownloader : public qdl::Downloader {
public:
    struct Reply {
        qdl::DownloadError status = qdl::DOWNLOAD_OK;
        std::string body;         // the whole resource
        bool reportSize = true;   // false: the total is not reported
        uint64_t claimedTotal = 0;  // when not 0, the total reported instead of the body's size
        bool hold = false;        // half the content, then wait until cancelled
        uint64_t failAfter = 0;   // when not 0, the download fails once this many bytes came
    };
    // The reply to a request; attempt counts the requests of that path from 0.
    using Script = std::function<Reply(const qdl::DownloadRequest& request, int attempt)>;
    enum class ShutdownMode { kConfirm, kNever, kRefuse };

    // The range as requested, before Serve clamps it to the body.
    struct Seen {
        std::string path;
        uint64_t offset;
        uint64_t size;
        uint32_t flags;
    };

    explicit FakeDownloader(Script script = nullptr) : m_script(std::move(script)) {
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeDownloader() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            // Releases a held download; without it the join below would wait forever.
            m_cancelled = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void SetScript(Script script) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script = std::move(script);
    }
    void SetShutdownMode(ShutdownMode mode) { m_mode = mode; }
    std::vector<Seen> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    // Counts every path's attempts from 0 again.
    void ResetAttempts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_attempts.clear();
    }
    // Waits until a held download has delivered its first half.
    void WaitUntilHeld() {
        // The flag stays set once a download was held, so later calls return at once.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_holding; });
    }

    void SetFetcher(const char*, const std::shared_ptr<qdl::Fetcher>&) override {}
    void AddListener(const std::shared_ptr<qdl::DownloadListener>& listener) override { m_listeners.push_back(listener); }
    void GetServerSet(std::shared_ptr<qdl::DownloadServerSet>* out, const char*) override { out->reset(); }
    uint64_t Download(const qdl::DownloadRequest& request, qdl::DownloadSink* sink, qdl::DownloadError* result,
                      qdl::Action&& done) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t id = ++m_nextId;
        sink->Init(id, request);
        vmr::intrusive_ptr<qdl::DownloadSink> held(sink);
        const std::string path = request.path.GetPath() ? request.path.GetPath() : "";
        m_seen.push_back({path, request.offset, request.size, request.flags});
        // The post-increment gives the first request of a path attempt 0, the next one 1.
        const int attempt = m_attempts[path]++;
        Reply reply;
        if (m_script) {
            // Called with the mutex held, so a script must not call methods of this object that
            // lock it, such as Requests or Download.
            reply = m_script(request, attempt);
        } else {
            // Without a script each request fails; a default Reply would instead succeed with an
            // empty body.
            reply.status = qdl::DOWNLOAD_ERR_FAILURE;
        }
        // std::function needs a copyable callable, so the moved action is captured through a
        // shared pointer.
        auto action = std::make_shared<qdl::Action>(std::move(done));
        m_jobs.push_back([this, id, request, held, reply, result, action] {
            const qdl::DownloadError error = Serve(id, request, held.Get(), reply);
            // Written before End and the action, so both can rely on it. The caller's result must
            // stay valid until the job has run.
            if (result) *result = error;
            held->End(id, error);
            action->Invoke();
        });
        m_wake.notify_all();
        return id;
    }
    // Does nothing: a held download ends only through an accepted Shutdown or the destructor.
    void Cancel(uint64_t) override {}
    void CancelServerSet(const char*) override {}
    void GetStatistics(qdl::DownloadStatistics* out) override { *out = qdl::DownloadStatistics(); }
    void ResetStatistics() override {}
    bool Shutdown(qdl::Action&& done) override {
        // A refusal comes before the cancel flag is set, so downloads carry on.
        if (m_mode == ShutdownMode::kRefuse) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        if (m_mode == ShutdownMode::kConfirm) {
            auto action = std::make_shared<qdl::Action>(std::move(done));
            // Queued behind the earlier downloads, so the confirmation comes after each of them
            // has ended.
            m_jobs.push_back([action] { action->Invoke(); });
        } else {
            // Kept but never invoked, so the caller gets no confirmation.
            m_unconfirmed.push_back(std::move(done));
        }
        m_wake.notify_all();
        return true;
    }
    void Shutdown() override { Shutdown(qdl::Action()); }

    // The host the fake's bytes come from.
    qdl::URL server{"http://cdn.test"};

private:
    qdl::DownloadError Serve(uint64_t id, const qdl::DownloadRequest& request, qdl::DownloadSink* sink,
                             const Reply& reply) {
        if (Cancelled()) {
            // The sink gets a Begin, with an empty resource, even when no content follows.
            sink->Begin(id, qdl::DownloadResource());
            return qdl::DOWNLOAD_CANCELED;
        }
        if (reply.status != qdl::DOWNLOAD_OK) {
            sink->Begin(id, qdl::DownloadResource());
            return reply.status;
        }
        const uint64_t length = reply.body.size();
        // Clamps the range to the body. With 2500 bytes, offset 1000 and size 5000 give 1500
        // bytes; offset 3000 becomes 2500 and gives none.
        const uint64_t offset = std::min<uint64_t>(request.offset, length);
        const uint64_t size = request.size == qdl::kDownloadSizeAll ? length - offset
                                                                   : std::min<uint64_t>(request.size, length - offset);
        qdl::DownloadResource resource;
        resource.id = id;
        resource.offset = offset;
        resource.size = size;
        // Withholding the size wins over a claimed total. A body of 2500 with claimedTotal 9000
        // reports 9000.
        resource.totalSize = !reply.reportSize ? qdl::kDownloadSizeAll : reply.claimedTotal ? reply.claimedTotal : length;
        if (!sink->Begin(id, resource)) return qdl::DOWNLOAD_ERR_REJECTED;
        constexpr uint64_t kChunk = 1000;
        // A held download stops half-way.
        const uint64_t end = reply.hold ? size / 2 : size;
        for (uint64_t at = 0; at < end; at += kChunk) {
            // Checked only between chunks: with failAfter 1500 and 3000 bytes to send, 2000 are
            // delivered before the failure.
            if (reply.failAfter != 0 && at >= reply.failAfter) return qdl::DOWNLOAD_ERR_FAILURE;
            qdl::DownloadContent content;
            // Points into the job's own copy of the reply, so a sink must copy bytes it needs
            // after the job.
            content.data = reinterpret_cast<const uint8_t*>(reply.body.data()) + offset + at;
            content.size = static_cast<uint32_t>(std::min(kChunk, end - at));
            content.offset = offset + at;
            content.server = &server;
            if (!sink->Content(id, content)) return qdl::DOWNLOAD_ERR_REJECTED;
        }
        if (reply.hold) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_holding = true;
            m_wake.notify_all();
            // The wait releases the mutex but occupies the only thread, so later jobs stay queued
            // until the cancel.
            m_wake.wait(lock, [this] { return m_cancelled; });
            return qdl::DOWNLOAD_CANCELED;
        }
        return qdl::DOWNLOAD_OK;
    }
    bool Cancelled() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cancelled;
    }
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
                // Stopping still drains the queue, so each queued download reaches its End and its
                // action.
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // Runs unlocked, because Serve takes the mutex itself and a callback may start another
            // download.
            job();
        }
    }

    Script m_script;
    ShutdownMode m_mode = ShutdownMode::kConfirm;
    std::mutex m_mutex;
    // Shared by the job loop, a held download and WaitUntilHeld, hence notify_all: notify_one
    // could wake the wrong waiter.
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<Seen> m_seen;
    std::map<std::string, int> m_attempts;
    std::vector<qdl::Action> m_unconfirmed;
    std::vector<std::shared_ptr<qdl::DownloadListener>> m_listeners;
    uint64_t m_nextId = 0;
    bool m_stop = false;
    bool m_cancelled = false;
    bool m_holding = false;
    std::thread m_thread;
};

}  // namespace vesp::test
