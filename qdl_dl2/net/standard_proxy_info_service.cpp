// The asynchronous proxy information service: one thread per look-up, since the system's look-up
// may block for seconds (detection, configuration scripts), and the completion back on the
// network thread. The core counts the running look-ups so that it is never destroyed under one.
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/ref_count.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/proxy_info.h"

namespace qdl {

class StandardProxyInfoServiceImpl;

// One running look-up, owned by its thread.
struct ProxyLookupRequest {
    FetchError* result;
    ProxyInfo* info;
    StandardProxyInfoServiceImpl* service;
    URL url;
    Action completion;
    uint64_t id;
};

class StandardProxyInfoServiceImpl : public vmr::atomic_ref_count_base<StandardProxyInfoServiceImpl> {
public:
    explicit StandardProxyInfoServiceImpl(const StandardProxyInfoServiceParams& params) : m_params(params) {}
    ~StandardProxyInfoServiceImpl() override { QDL_CHECK(m_running.empty()); }

    FetchError Init() {
        if (!m_params.network) return FETCH_ERR_INVALID_ARGUMENT;
        Dispatcher* dispatcher = m_params.network->GetDispatcher();
        if (dispatcher) m_dispatcher = dispatcher->weak_from_this().lock();
        if (!m_dispatcher) return FETCH_ERR_INVALID_ARGUMENT;
        m_syncService = m_params.syncService;
        if (!m_syncService) {
            const FetchError error = CreateWindowsSyncProxyInfoService(&m_syncService);
            if (error != FETCH_OK) return error;
            if (!m_syncService) return FETCH_ERR_FAILURE;
        }
        return FETCH_OK;
    }

    void GetProxyInfo(const ProxyInfoRequest& request, ProxyInfo* out, FetchError* result, Action&& completion) {
        std::lock_guard<std::mutex> held(m_lock);
        if (m_shuttingDown) {
            Complete(result, FETCH_CANCELED, std::move(completion));
            return;
        }
        const uint64_t id = m_nextId.fetch_add(1, std::memory_order_relaxed) + 1;
        auto lookup = std::make_unique<ProxyLookupRequest>(
            ProxyLookupRequest{result, out, this, request.url, std::move(completion), id});
        ProxyLookupRequest* raw = lookup.get();
        try {
            // The entry is added under the lock the thread needs to remove it, so it always finds it.
            m_running.push_back({std::thread(&StandardProxyInfoServiceImpl::RunLookup, raw), id});
            lookup.release();
        } catch (const std::system_error&) {
            // No thread to be had: the caller hears of it like any failed look-up.
            Complete(result, FETCH_ERR_FAILURE, std::move(raw->completion));
        }
    }

    void Shutdown() {
        std::lock_guard<std::mutex> held(m_lock);
        m_shuttingDown = true;
    }

    void ShutdownAndWait() {
        {
            std::lock_guard<std::mutex> held(m_lock);
            m_shuttingDown = true;
        }
        // The look-ups end themselves (a quit must not wait for a script or its server); the
        // lock is not held meanwhile, since each ending look-up takes it to leave the list.
        m_syncService->Cancel();
        std::unique_lock<std::mutex> held(m_lock);
        m_finished.wait(held, [this] { return m_running.empty(); });
    }

private:
    struct Running {
        std::thread thread;
        uint64_t id;
    };

    // Writes the result and posts the completion; a dispatcher that has shut down drops it.
    void Complete(FetchError* result, FetchError error, Action&& completion) {
        *result = error;
        m_dispatcher->Post(std::move(completion));
    }

    static void RunLookup(ProxyLookupRequest* raw) {
        std::unique_ptr<ProxyLookupRequest> request(raw);
        StandardProxyInfoServiceImpl* self = request->service;
        const FetchError error = self->m_syncService->GetProxyInfo(request->url, request->info);
        self->Complete(request->result, error, std::move(request->completion));
        {
            std::lock_guard<std::mutex> held(self->m_lock);
            self->m_finished.notify_all();
            for (auto it = self->m_running.begin(); it != self->m_running.end(); ++it) {
                if (it->id != request->id) continue;
                it->thread.detach();
                self->m_running.erase(it);
                break;
            }
        }
        // From here on the core may be gone; only the request's own URL and action are left.
    }

    StandardProxyInfoServiceParams m_params;
    std::shared_ptr<SyncProxyInfoService> m_syncService;
    std::shared_ptr<Dispatcher> m_dispatcher;
    std::atomic<uint64_t> m_nextId{0};
    std::list<Running> m_running;
    bool m_shuttingDown = false;
    std::mutex m_lock;
    std::condition_variable m_finished;
};

namespace {

class StandardProxyInfoService final : public ProxyInfoService {
public:
    explicit StandardProxyInfoService(vmr::intrusive_ptr<StandardProxyInfoServiceImpl> impl) : m_impl(std::move(impl)) {}
    ~StandardProxyInfoService() override { m_impl->ShutdownAndWait(); }

    void GetProxyInfo(const ProxyInfoRequest& request, ProxyInfo* out, FetchError* result, Action&& completion) override {
        m_impl->GetProxyInfo(request, out, result, std::move(completion));
    }
    void Shutdown() override { m_impl->Shutdown(); }
    void ShutdownAndWait() override { m_impl->ShutdownAndWait(); }

private:
    vmr::intrusive_ptr<StandardProxyInfoServiceImpl> m_impl;
};

}  // namespace

FetchError CreateStandardProxyInfoService(std::shared_ptr<ProxyInfoService>* out,
                                          const StandardProxyInfoServiceParams& params) {
    vmr::intrusive_ptr<StandardProxyInfoServiceImpl> impl(new StandardProxyInfoServiceImpl(params));
    const FetchError error = impl->Init();
    if (error != FETCH_OK) {
        out->reset();
        return error;
    }
    *out = std::make_shared<StandardProxyInfoService>(std::move(impl));
    return FETCH_OK;
}

}  // namespace qdl
