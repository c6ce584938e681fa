// The HTTP/1.1 fetcher: hosts keyed by address (and, for TLS, by host name too), persistent and
// pipelined connections within per-host and total limits, ranged GET and HEAD requests, identity
// and chunked bodies, redirects, per-host status counters, a statistics file and an orderly
// shutdown. All state lives on the network thread; the front end only forwards.
#pragma once

#include <cstddef>
#include <memory>

#include "qdl_dl2/fetcher/fetcher.h"

namespace qdl {

class HTTPFetcherImpl;

// The target of a "Refresh" field value: after the first "url" (any letter case) that is
// followed, past white space, by '=', the rest of the value past white space; null when there is
// none.
const char* FindRefreshUrl(const char* value);

class HTTPFetcher : public Fetcher {
public:
    explicit HTTPFetcher(std::shared_ptr<HTTPFetcherImpl> impl) : m_impl(std::move(impl)) {}
    ~HTTPFetcher() override;

    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError& error, Action&& completion) override;
    FetchError Cancel(uint64_t id) override;
    bool Shutdown(Action&& completion) override;
    void Shutdown() override;
    const HTTPFetcherParams& GetParams() const override;

    // Fetch records alive (queued, pending, on a connection or held by a closure).
    size_t LiveRequests() const;
    // Scheduler runs so far (read on the network thread).
    uint64_t Iterations() const;

private:
    std::shared_ptr<HTTPFetcherImpl> m_impl;
};

}  // namespace qdl
