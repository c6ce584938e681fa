// Loopback sockets the network tests stand in for unreachable hosts: a port bound but not
// listening (connections refused) and a listener whose accept queue is full (connections dropped).
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <vector>

namespace qdl::test_support {

// A socket bound to a free port of 127.0.0.1 (listening with `backlog` when it is above 0).
inline SOCKET BindLoopback(uint16_t& port, int backlog) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.S_un.S_addr = htonl(0x7f000001);
    int length = sizeof address;
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address));
    if (backlog > 0) {
        EXPECT_EQ(0, listen(s, backlog));
    }
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length));
    port = ntohs(address.sin_port);
    return s;
}

// A port bound but not listening: connections to it are refused, and no other program can take it
// meanwhile.
struct ReservedPort {
    uint16_t port = 0;
    SOCKET s = BindLoopback(port, 0);
    ~ReservedPort() { closesocket(s); }
};

// A listener whose accept queue is full: Linux drops further connection attempts unanswered.
struct FullBacklog {
    SOCKET listener = INVALID_SOCKET;
    std::vector<SOCKET> clients;
    uint16_t port = 0;
    FullBacklog() {
        listener = BindLoopback(port, 1);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.S_un.S_addr = htonl(0x7f000001);
        address.sin_port = htons(port);
        for (int i = 0; i < 3; ++i) {
            SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            ULONG on = 1;
            ioctlsocket(s, FIONBIO, &on);
            connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            clients.push_back(s);
        }
    }
    ~FullBacklog() {
        for (SOCKET s : clients) closesocket(s);
        closesocket(listener);
    }
};

}  // namespace qdl::test_support
