/*
 * Runs tinyproxy as a child process for a test and reads back the requests it logged. Start picks
 * a port, writes a configuration into the folder made by the constructor, launches the child and
 * waits for the port to answer. The log in that folder links the steps: the configuration names
 * it, a failed Start quotes it and Requests parses it. It goes with the folder, so requests must
 * be read before destruction.
 */
#include "testing/tinyproxy_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/path_map.h"
#include "platform/core/world.h"
#include "testing/nginx_server.h"

namespace thalgrim::testing {

TinyproxyServer::TinyproxyServer() { folder_ = platform::world::MakeScratchPrefix(); }

TinyproxyServer::~TinyproxyServer() {
    Stop();
    if (!folder_.empty()) platform::world::RemoveTree(folder_);
}

std::string TinyproxyServer::Executable() {
    for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
        if (std::filesystem::exists(path)) return path;
    return std::string();
}

bool TinyproxyServer::Start() {
    if (running_) return true;
    const std::string tinyproxy = Executable();
    if (tinyproxy.empty()) {
        error_ = "tinyproxy is not installed";
        return false;
    }
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
        error_ = "no free port";
        return false;
    }
    const std::string p = folder_;
    std::ofstream conf(p + "/tinyproxy.conf");
    // LogLevel Connect logs each connection and request line; no ConnectPort line lets CONNECT
    // reach any port (the peers' ports are free ones).
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n"
         << "DisableViaHeader Yes\nLogLevel Connect\nLogFile \"" << p << "/tinyproxy.log\"\n";
    // Closed before the launch, so the child finds the whole text on disk and not in this stream's
    // buffer.
    conf.close();
    std::u16string command = u"\"" + platform::NativeToWindows(tinyproxy) + u"\" -d -c " +
                             std::u16string(p.begin(), p.end()) + u"/tinyproxy.conf";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_)) {
        error_ = "CreateProcessW failed";
        return false;
    }
    // Set before the wait: Stop does nothing while this is false, so the failure path below could
    // not end the child.
    running_ = true;
    // tinyproxy runs as another process: its port answering is the only sign that it is ready.
    if (WaitForServerChild(process_, port_)) return true;
    std::ifstream log(p + "/tinyproxy.log");
    std::stringstream text;
    text << log.rdbuf();
    error_ = "tinyproxy did not start: " + text.str();
    Stop();
    return false;
}

void TinyproxyServer::Stop() {
    if (!running_) return;
    EndServerChild(process_);
    running_ = false;
}

std::vector<std::string> TinyproxyServer::Requests() const {
    std::vector<std::string> requests;
    std::ifstream in(folder_ + "/tinyproxy.log");
    std::string line;
    const std::string marker = "Request (file descriptor ";
    while (std::getline(in, line)) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        const size_t colon = line.find("): ", at);
        if (colon != std::string::npos) requests.push_back(line.substr(colon + 3));
    }
    return requests;
}

}  // namespace thalgrim::testing
