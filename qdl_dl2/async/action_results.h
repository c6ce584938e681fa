// Callables that keep an operation's result fields first in the action's block, before the
// user's callable: the operation is given pointers to those fields, writes them, then posts the
// action, whose run passes the stored results on.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "qdl_dl2/async/action.h"
#include "qdl_dl2/downloader/download_error.h"
#include "qdl_dl2/fetcher/fetch_codes.h"
#include "qdl_dl2/net/net_error.h"

namespace qdl::detail {

template <class F>
struct ConnectFn {
    NetError error = NET_OK;
    F fn;
    void operator()() { fn(error); }
};

// Receives and sends: the count reaches the callable only with NET_OK.
template <class F>
struct RecvFn {
    NetError error = NET_OK;
    size_t count = 0;
    F fn;
    void operator()() { fn(error, error == NET_OK ? count : size_t{0}); }
};

template <class F>
struct SendFn {
    NetError error = NET_OK;
    size_t count = 0;
    F fn;
    void operator()() { fn(error, error == NET_OK ? count : size_t{0}); }
};

// Name resolution: the list type is the resolver's.
template <class F, class AddressList>
struct ResolveFn {
    NetError error = NET_OK;
    AddressList addresses{};
    F fn;
    void operator()() { fn(error, addresses); }
};

// Proxy look-ups, which report a FetchError: the record type is the proxy service's.
template <class F, class ProxyRecord>
struct GetProxyInfoFn {
    FetchError error = FETCH_OK;
    ProxyRecord info{};
    F fn;
    void operator()() { fn(error, info); }
};

template <class F>
struct FetchFn {
    FetchError error = FETCH_OK;
    F fn;
    void operator()() { fn(error); }
};

template <class F>
struct DownloadFn {
    DownloadError error = DOWNLOAD_OK;
    F fn;
    void operator()() { fn(error); }
};

template <class F>
struct AddServerFn {
    DownloadError error = DOWNLOAD_OK;
    F fn;
    void operator()() { fn(error); }
};

// An action over Wrapper<F> (from the block allocator); *results receives the wrapper inside the
// block, whose leading fields the operation fills. The empty action when memory is short.
template <template <class> class Wrapper, class F>
Action MakeResultAction(F&& f, Wrapper<std::decay_t<F>>** results) {
    return MakeAction(Wrapper<std::decay_t<F>>{.fn = std::forward<F>(f)}, results);
}

// The same over a block of a free list.
template <template <class> class Wrapper, uint32_t N, class F>
Action MakeResultAction(ActionFreeList<N>* freeList, F&& f, Wrapper<std::decay_t<F>>** results) {
    return MakeAction(freeList, Wrapper<std::decay_t<F>>{.fn = std::forward<F>(f)}, results);
}

}  // namespace qdl::detail
