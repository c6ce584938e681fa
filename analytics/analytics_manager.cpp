/*
 * Builds, publishes and tears down the process's analytics: the sink registries, the worker thread
 * that runs posted closures, and the shared instance other code reaches through CurrentAnalytics.
 * The manager's constructor reads the on/off switch and the endpoints once, publishes the instance
 * and then registers the sink factories. Closures queue up for one thread and run there in turn.
 * Destruction withdraws the instance, then drains the queue within a time limit before the
 * registries go.
 */
#include "analytics/analytics_manager.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>

#include "analytics/http_request.h"
#include "analytics/sink_bi.h"
#include "analytics/sink_mp.h"
#include "foundation/registry.h"
#include "foundation/thread.h"
#include "foundation/utf.h"
#include "analytics/log_sources.h"

namespace qdp::analytics {

namespace {

constexpr const char* kSwitchKey = "Quendra";
constexpr const char* kSwitchValue = "AnalyticsEnabled";
constexpr uint32_t kSwitchBufferSize = 256;
constexpr const char* kBIPort = "3724";
constexpr const char* kBIPath = "/submit/QDRA_APP";
constexpr const char* kApplicationName = "/APP/bootstrapper";
constexpr size_t kRegistryInitialBuckets = 8;

std::atomic<Analytics*> g_instance{nullptr};
// Zero stands for the built-in limit kShutdownDrainMs. The value is read when a processor is
// destroyed, so it must be set before that.
std::atomic<uint32_t> g_drainMs{0};

std::mutex& EndpointLock() {
    static std::mutex lock;
    return lock;
}

// The reference is to shared state: callers hold EndpointLock while they use it and hand out
// copies only.
AnalyticsEndpoints& Endpoints() {
    static AnalyticsEndpoints endpoints{THALGRIM_BI_HOST, THALGRIM_MP_HOST, THALGRIM_MP_TRACKING_ID,
                                        THALGRIM_MP_DOCUMENT_HOST};
    return endpoints;
}

// The host part names a port when a ':' follows its last ']' (an IPv6 literal's colons do not).
bool NamesPort(const std::string& host) {
    // In "[::1]" the last colon (2) lies before the bracket (4), so there is no port; in
    // "[::1]:80" it lies after (5), so there is. An IPv6 literal without brackets would count as
    // naming a port.
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    return colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
}

}  // namespace

AnalyticsEndpoints GetAnalyticsEndpoints() {
    std::lock_guard<std::mutex> guard(EndpointLock());
    return Endpoints();
}

// The manager builds its URLs from a copy taken in its constructor, so a change made later does
// not reach sinks already registered.
void SetAnalyticsEndpoints(const AnalyticsEndpoints& endpoints) {
    std::lock_guard<std::mutex> guard(EndpointLock());
    Endpoints() = endpoints;
}

std::string BISubmissionUrl(const std::string& biHost) {
    return "http://" + biHost + (NamesPort(biHost) ? "" : std::string(":") + kBIPort) + kBIPath;
}

std::string CollectionUrl(const std::string& collectHost) { return "http://" + collectHost + "/collect"; }

bool IsAnalyticsEnabled() {
    unsigned char data[kSwitchBufferSize] = {};
    uint32_t type = 0;
    uint32_t length = 0;
    // A switch that cannot be read means enabled. One that is present must hold a nonzero number
    // or text; a value of any other type turns analytics off.
    if (!Velmora::Registry::ReadMakerRegistryValue(kSwitchKey, kSwitchValue, &type, data, sizeof data, &length)) {
        return true;
    }
    if (type == REG_DWORD) {
        uint32_t number = 0;
        // The bytes are taken lowest first, and a value shorter than four bytes leaves the upper
        // ones zero.
        for (uint32_t i = 0; i < 4 && i < length; ++i) number |= uint32_t(data[i]) << (8 * i);
        return number != 0;
    }
    if (type == REG_SZ) {
        std::u16string units;
        // An odd last byte is ignored, and the text ends at the first null or at the data's end,
        // since registry text need not be terminated.
        for (uint32_t i = 0; i + 1 < length; i += 2) {
            const char16_t unit = char16_t(data[i] | (data[i + 1] << 8));
            if (unit == 0) break;
            units.push_back(unit);
        }
        const std::string text = Velmora::String::Utf16ToUtf8String(units.c_str(), -1);
        // Base 0 also accepts hexadecimal and octal, so "0x1" enables. Text without a leading
        // number, such as "true", gives 0 and disables.
        return std::strtol(text.c_str(), nullptr, 0) != 0;
    }
    return false;
}

SinkRegistry::SinkRegistry() {
    // The load factor comes first because reserve works out the bucket count from it.
    factories_.max_load_factor(1.0f);
    factories_.reserve(kRegistryInitialBuckets);
}

// The first factory under a name stays; registering the name again answers false and changes
// nothing.
bool SinkRegistry::Register(const std::string& name, SinkFactory factory) {
    return factories_.emplace(name, std::move(factory)).second;
}

std::shared_ptr<Sink> SinkRegistry::Create(const std::string& name) const {
    const auto found = factories_.find(name);
    if (found == factories_.end() || !found->second) return nullptr;
    return found->second();
}

AnalyticsEventProcessor::AnalyticsEventProcessor() {
    // Set before the thread starts: a thread that saw false and an empty queue would end at once.
    running_.store(true);
    if (!Velmora::Thread::CreateNamedThread(&AnalyticsEventProcessor::ThreadMain, this, &thread_, "Analytics", 0)) {
        thread_ = nullptr;
        running_.store(false);
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_ERROR) << "Unable to start the Analytics thread; events are not sent";
    }
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    if (!thread_) return;
    const uint32_t limit = g_drainMs.load() ? g_drainMs.load() : kShutdownDrainMs;
    // The deadline is stored before running_ is cleared, because the thread reads it as soon as it
    // sees the flag down.
    drainDeadline_.store(GetTickCount64() + limit);
    // The drain does not wait for a slow proxy discovery (a script that never ends, a script
    // server that never answers): the quit must not wait for it.
    http::SetProxyDiscoveryDraining(true);
    running_.exchange(false);
    // An empty closure wakes the thread if it sleeps on an empty queue.
    queue_.Push(std::function<void()>());
    Velmora::Thread::WaitForThread(thread_);
    http::SetProxyDiscoveryDraining(false);
    Velmora::Thread::ReleaseThreadRecord(thread_);
    thread_ = nullptr;
}

void AnalyticsEventProcessor::Post(std::function<void()> closure) {
    // Without the thread nothing would ever run it.
    if (!thread_ || !closure) return;
    queue_.Push(closure);
}

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, int32_t method) {
    return std::make_shared<http::AnalyticsRequest>(url, method);
}

void AnalyticsEventProcessor::SetShutdownDrainMs(uint32_t ms) { g_drainMs.store(ms); }

uint32_t AnalyticsEventProcessor::ThreadMain(void* parameter) {
    auto* self = static_cast<AnalyticsEventProcessor*>(parameter);
    size_t dropped = 0;
    while (self->running_.load() || !self->queue_.Empty()) {
        std::function<void()> closure;
        // An empty closure only wakes the thread, so the loop condition is tested again.
        if (!self->queue_.TryPop(closure) || !closure) continue;
        // Past the deadline, closures are still popped but counted and not run, so the queue
        // empties quickly. With a deadline of 10500, one popped at 10501 is dropped. A closure
        // already running is not interrupted, and shutdown waits for it.
        if (!self->running_.load() && GetTickCount64() > self->drainDeadline_.load()) {
            ++dropped;
            continue;
        }
        closure();
    }
    if (dropped) {
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_WARNING)
            << "Analytics shutdown took too long; queued requests dropped. count=" << dropped;
    }
    return 0;
}

// The acquire pairs with the release in the manager's constructor, so a caller that sees the
// pointer also sees the filled options. The manager keeps ownership, so the pointer must not be
// used past its destruction.
Analytics* CurrentAnalytics() { return g_instance.load(std::memory_order_acquire); }

AnalyticsManager::AnalyticsManager() {
    if (g_instance.load()) {
        QDRA_LOG_FATAL(AnalyticsLog()) << "An Analytics instance already exists";
    }
    const bool enabled = IsAnalyticsEnabled();
    sinkTypes_ = std::make_unique<SinkRegistry>();
    biMessages_ = std::make_shared<SinkRegistry>();
    processor_ = std::make_unique<AnalyticsEventProcessor>();
    instance_ = std::make_unique<Analytics>();
    instance_->processor = processor_.get();
    instance_->sinkTypes = sinkTypes_.get();
    instance_->options.enabled = enabled;
    instance_->options.logPayload = false;
    instance_->options.trackResponse = false;
    g_instance.store(instance_.get(), std::memory_order_release);

    const AnalyticsEndpoints endpoints = GetAnalyticsEndpoints();
    RegisterBIMessageSinks(BISubmissionUrl(endpoints.biHost), *biMessages_);
    // The factory holds its own counted reference to the message registry, so that registry lives
    // as long as the factory does.
    sinkTypes_->Register("BI", [registry = biMessages_] { return MakeSinkBI(registry); });
    const SinkMP::Config config{endpoints.trackingId, endpoints.documentHost, kApplicationName,
                                CollectionUrl(endpoints.collectHost)};
    sinkTypes_->Register("GA", [config] { return MakeSinkMP(config); });
}

AnalyticsManager::~AnalyticsManager() {
    Analytics* self = instance_.get();
    // Clears the shared pointer only if it still names this manager's instance.
    g_instance.compare_exchange_strong(self, nullptr);
    instance_.reset();
    // Joins the thread while both registries still exist, since closures may run until then.
    processor_.reset();
    biMessages_.reset();
    sinkTypes_.reset();
}

}  // namespace qdp::analytics
