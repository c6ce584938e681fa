// tinyproxy from the system's package as the tests' forward HTTP proxy: started as a foreground
// child on a free loopback port with a configuration generated into a scratch folder, stopped by
// its process handle. Its log names every request it was given, so a test can show that a
// transfer went through it (plain HTTP in absolute form, HTTPS as a CONNECT tunnel). It accepts
// clients from 127.0.0.1 only and resolves origin names itself (loopback literals and
// "localhost" are what reaches a test peer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace thalgrim::testing {

class TinyproxyServer {
public:
    TinyproxyServer();
    ~TinyproxyServer();  // stops and removes the folder
    TinyproxyServer(const TinyproxyServer&) = delete;
    TinyproxyServer& operator=(const TinyproxyServer&) = delete;

    // The native path of tinyproxy, or empty when the package is not installed.
    static std::string Executable();

    // False (with Error()) when tinyproxy is missing or does not answer within 20 s.
    bool Start();
    void Stop();

    std::uint16_t Port() const { return port_; }
    // "127.0.0.1:port", as a proxy list or a script names it.
    std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& Error() const { return error_; }
    // The request lines the proxy was given, in order ("GET http://127.0.0.1:5/a HTTP/1.1",
    // "CONNECT localhost:6 HTTP/1.1").
    std::vector<std::string> Requests() const;

private:
    std::string folder_;
    std::string error_;
    std::uint16_t port_ = 0;
    PROCESS_INFORMATION process_{};
    bool running_ = false;
};

}  // namespace thalgrim::testing
