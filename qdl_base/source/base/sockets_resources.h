// The one-time start of WinSock for the network library's socket layer.
#pragma once

namespace qdl {

class SocketsResources {
public:
    // Starts WinSock 2.2; on failure logs "Failed to initialize sockets resources." on the
    // channel "SocketResources" and stays not started. The owner calls WSACleanup for a started
    // instance.
    SocketsResources();
    bool IsStarted() const { return m_started; }

private:
    bool m_started;
};

}  // namespace qdl
