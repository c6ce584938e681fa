// The analytics pipeline of the process: the enable switch, the sink registries, the event
// processor whose thread "Analytics" performs every analytics request in posting order, and the
// process-wide instance through which every Logger reaches them. The worker object holds the one
// AnalyticsManager for its lifetime.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "analytics/http_request.h"
#include "analytics/sink.h"
#include "foundation/queues.h"

namespace Velmora::Thread {
struct ThreadRecord;
}

namespace qdp::analytics {

// Where the events go. Hosts are "name" or "name:port"; every default names nothing real, so a
// build that does not set THALGRIM_BI_HOST and the others sends nowhere.
struct AnalyticsEndpoints {
    std::string biHost;        // BI submission: http://<host>[:3724]/submit/QDRA_APP
    std::string collectHost;   // measurement protocol: http://<host>/collect
    std::string trackingId;    // measurement-protocol tracking id
    std::string documentHost;  // page views go to <region>.<documentHost>
};
AnalyticsEndpoints GetAnalyticsEndpoints();
// Replaces the settings in-process (tests, the demo); a manager made afterwards uses them.
void SetAnalyticsEndpoints(const AnalyticsEndpoints& endpoints);
// "http://" host, ":3724" unless the host names a port, "/submit/QDRA_APP".
std::string BISubmissionUrl(const std::string& biHost);
// "http://" host "/collect".
std::string CollectionUrl(const std::string& collectHost);

// The registry value "AnalyticsEnabled" of the maker's "Quendra" key: absent or unreadable
// enables; a REG_DWORD enables when not 0; a REG_SZ is read as a C integer (0x hexadecimal, a
// leading 0 octal) and enables when not 0; any other type disables.
bool IsAnalyticsEnabled();

class RequestProcessor {
public:
    // Queues the closure for the processor's thread.
    virtual void Post(std::function<void()> closure) = 0;
    // A new request for the URL and method (HttpMethod); performs nothing.
    virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) = 0;
    virtual ~RequestProcessor() = default;
};

using SinkFactory = std::function<std::shared_ptr<Sink>()>;

// Sink factories by type name.
class SinkRegistry {
public:
    SinkRegistry();
    // False, keeping the first factory, when the name is present.
    bool Register(const std::string& name, SinkFactory factory);
    // The factory's sink; empty when the name is unknown.
    std::shared_ptr<Sink> Create(const std::string& name) const;

private:
    std::unordered_map<std::string, SinkFactory> factories_;
};

// The longest the drain at shutdown keeps starting queued requests; what is still queued then
// is dropped (the request under way ends within its own time limits).
constexpr uint32_t kShutdownDrainMs = 20000;

class AnalyticsEventProcessor : public RequestProcessor {
public:
    // Starts the thread "Analytics".
    AnalyticsEventProcessor();
    // Runs every closure posted before (see kShutdownDrainMs), then ends the thread.
    ~AnalyticsEventProcessor() override;
    AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
    AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

    void Post(std::function<void()> closure) override;
    std::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) override;

    // In-process change of the drain limit (tests); 0 restores kShutdownDrainMs.
    static void SetShutdownDrainMs(uint32_t ms);

private:
    static uint32_t ThreadMain(void* self);

    Velmora::Util::BlockingQueue<std::function<void()>> queue_;
    Velmora::Thread::ThreadRecord* thread_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> drainDeadline_{0};  // tick count after which queued work is dropped
};

// The callback of a request whose response is tracked: the debug line "Analytics response
// received. result_code=<status>, type=<type>, url=<url>" on the "Analytics" source.
http::ResponseCallback ResponseLogCallback(const std::string& type, const std::string& url);

// The process-wide instance that Loggers reach while a manager exists.
struct Analytics {
    RequestProcessor* processor = nullptr;
    SinkRegistry* sinkTypes = nullptr;
    SinkOptions options;
};
// Null while no manager exists.
Analytics* CurrentAnalytics();

class AnalyticsManager {
public:
    // A second manager while one exists is a programming error: a fatal line and the fatal break.
    AnalyticsManager();
    // Unpublishes the instance, then drains the processor (queued requests still run).
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

private:
    std::unique_ptr<SinkRegistry> sinkTypes_;
    std::shared_ptr<SinkRegistry> biMessages_;
    std::unique_ptr<AnalyticsEventProcessor> processor_;
    std::unique_ptr<Analytics> instance_;
};

}  // namespace qdp::analytics
