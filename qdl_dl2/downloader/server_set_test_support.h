// A server set on the test's own thread: a dispatcher the test drains, a resolver and a proxy
// service that answer from tables and count what they were asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qdl_dl2/async/standard_dispatcher.h"
#include "qdl_dl2/downloader/server_set.h"
#include "qdl_dl2/net/proxy_info.h"
#include "qdl_dl2/net/resolver.h"

namespace qdl::test_support {

// Gives tests a set whose outside services are fakes and whose network thread is the calling
// thread. The fakes write their answers at once but post the completion to the shared dispatcher,
// so an initialisation moves on only while SetWorld drains it. SetWorld connects the pieces, and
// its two ways of adding a server differ in that the URL one drains and the ServerParams one does
// not. Addresses are 127.0.third.last, so a test can name a host by one number.
inline NetAddress Address(uint8_t last, uint32_t port = 80, uint8_t third = 0) {
    NetAddress address;
    address.family = NET_ADDR_INET4;
    address.address[0] = 127;
    address.address[2] = third;
    address.address[3] = last;
    address.port = port;
    return address;
}

class TableResolver : public NetworkResolver {
public:
    explicit TableResolver(std::shared_ptr<Dispatcher> dispatcher) : m_dispatcher(std::move(dispatcher)) {}
    void SetDispatcher(const std::shared_ptr<Dispatcher>&) override {}
    void Resolve(const ResolveRequest& request, ResolvedAddressList* list, NetError* result, Action&& done) override {
        requests.push_back(request);
        auto it = names.find(request.host);
        if (it == names.end()) {
            *result = NET_ERR_NOT_FOUND;
        } else {
            for (NetAddress address : it->second) {
                address.port = static_cast<uint32_t>(std::atoi(request.service.c_str()));
                list->push_back(ResolvedAddress{address, std::string()});
            }
            *result = NET_OK;
        }
        // Posted and not called directly, so the caller never sees its completion run inside
        // Resolve.
        m_dispatcher->Post(std::move(done));
    }
    void Shutdown() override {}
    void ShutdownAndWait() override {}

    size_t RequestsFor(const std::string& host) const {
        size_t n = 0;
        for (const ResolveRequest& request : requests) n += request.host == host;
        return n;
    }

    std::map<std::string, std::vector<NetAddress>> names;
    std::vector<ResolveRequest> requests;

private:
    std::shared_ptr<Dispatcher> m_dispatcher;
};

class TableProxyService : public ProxyInfoService {
public:
    explicit TableProxyService(std::shared_ptr<Dispatcher> dispatcher) : m_dispatcher(std::move(dispatcher)) {}
    void GetProxyInfo(const ProxyInfoRequest& request, ProxyInfo* out, FetchError* result, Action&& done) override {
        ++lookups;
        out->url = request.url;
        // A URL without a host gives a null pointer, from which a std::string must not be built;
        // the empty key stands in for it.
        auto it = proxies.find(request.url.GetHost() ? request.url.GetHost() : "");
        // A name missing from the table is no error: the list stays as it was and the result is
        // still FETCH_OK.
        if (it != proxies.end()) out->proxies.assign(it->second.begin(), it->second.end());
        *result = FETCH_OK;
        m_dispatcher->Post(std::move(done));
    }
    void Shutdown() override {}
    void ShutdownAndWait() override {}

    // Host name of the server URL -> the proxy's addresses.
    std::map<std::string, std::vector<NetAddress>> proxies;
    int lookups = 0;

private:
    std::shared_ptr<Dispatcher> m_dispatcher;
};

// immediate is what AddServer returned; error and hostCount are slots the set fills by the time
// done becomes true.
struct AddResult {
    DownloadError immediate = DOWNLOAD_OK;
    DownloadError error = DOWNLOAD_OK;
    uint32_t hostCount = 0;
    bool done = false;
};

struct SetWorld {
    // Must stay the first member, because the initialisers of the resolver and the proxy service
    // use it.
    std::shared_ptr<StandardDispatcher> dispatcher = std::make_shared<StandardDispatcher>();
    std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>(dispatcher);
    std::shared_ptr<TableProxyService> proxy = std::make_shared<TableProxyService>(dispatcher);
    PenaltyParams penalty;

    std::shared_ptr<StandardDownloadServerSet> MakeSet(
        const std::function<void(StandardDownloadServerSetParams&)>& adjust = nullptr) {
        StandardDownloadServerSetParams params;
        params.name = "cdns";
        params.dispatcher = dispatcher;
        params.resolver = resolver;
        params.penaltyParams = &penalty;
        // Runs last so that a test can override or remove anything set above. The proxy service is
        // deliberately not among the defaults.
        if (adjust) adjust(params);
        return std::make_shared<StandardDownloadServerSet>(params);
    }
    void Drain() {
        // Repeated because a completion may itself post more work, such as a name resolution after
        // an empty proxy answer.
        while (dispatcher->Poll()) {
        }
    }
    // Adds the server; the result's slots are filled when the initialisation completes.
    std::shared_ptr<AddResult> Add(StandardDownloadServerSet& set, const ServerParams& params) {
        // Shared with the done action, since the set holds raw pointers to the slots. They stay
        // valid even when the test ignores the returned result.
        auto result = std::make_shared<AddResult>();
        result->immediate = set.AddServer(params, &result->hostCount, &result->error,
                                          MakeAction([result] { result->done = true; }));
        return result;
    }
    std::shared_ptr<AddResult> Add(StandardDownloadServerSet& set, const char* url, int32_t priority = 0,
                                   bool fallback = false, uint32_t maxhosts = ServerParams::kNoHostLimit) {
        ServerParams params;
        params.url = URL(url);
        params.priority = priority;
        params.fallback = fallback;
        params.maxhosts = maxhosts;
        auto result = Add(set, params);
        Drain();
        return result;
    }
};

}  // namespace qdl::test_support
