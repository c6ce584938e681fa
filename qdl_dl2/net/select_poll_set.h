// The standard poll set: an interest list waited on with one select() per poll, and a connected
// loop-back socket pair through which another thread ends a wait in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qdl_dl2/net/socket_network.h"

struct timeval;

namespace qdl {

class SelectSocketPollSet : public SocketPollSet {
public:
    // Sockets one select() set holds, the wake socket included; AddInterest refuses more.
    static constexpr size_t kMaxSockets = 64;

    SelectSocketPollSet() = default;
    ~SelectSocketPollSet() override;
    SelectSocketPollSet(const SelectSocketPollSet&) = delete;
    SelectSocketPollSet& operator=(const SelectSocketPollSet&) = delete;

    // Makes the wake pair; NET_ERR_FAILURE (logged, channel "Network") when a step fails.
    NetError CreateWakePair();

    // Beyond the 63 sockets that fit beside the wake socket, a new socket is refused with
    // NET_ERR_INSUFFICIENT_CAPACITY (logged once per poll set).
    NetError AddInterest(NetSocket socket, uint32_t events) override;
    NetError RemoveInterest(NetSocket socket, uint32_t events) override;
    NetError Poll(const PollEvent** events, size_t* count, const int64_t* timeout) override;
    void Notify() override;

    // The select() time-out of a non-negative wait in nanoseconds (whole microseconds).
    static void ToTimeval(int64_t nanoseconds, struct timeval* out);

private:
    struct Interest {
        uint32_t events;
        NetSocket socket;
    };

    void CloseWakePair();

    NetSocket m_wakeRead = NET_INVALID_SOCKET;
    NetSocket m_wakeWrite = NET_INVALID_SOCKET;
    std::mutex m_mutex;
    std::vector<Interest> m_interests;
    std::vector<PollEvent> m_results;
    bool m_wakePending = false;
    bool m_polling = false;
    bool m_reportedFull = false;
};

}  // namespace qdl
