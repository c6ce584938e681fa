// Tests of the analytics code: the endpoints pointed at a local collector, the enable switch
// written into the world's registry, and a request processor that keeps what sinks hand it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/analytics_manager.h"
#include "testing/collector.h"
#include "testing/http_peer.h"
#include "testing/command_output.h"

namespace qdp::analytics::test_support {

// Points every endpoint at the collector (BI and measurement protocol on its port) for the
// object's lifetime; the document host is "host.example".
class ScopedEndpoints {
public:
    explicit ScopedEndpoints(const thalgrim::testing::HttpPeer& collector)
        : ScopedEndpoints("127.0.0.1:" + std::to_string(collector.Port())) {}
    explicit ScopedEndpoints(const thalgrim::testing::Collector& collector) : ScopedEndpoints(collector.Host()) {}
    explicit ScopedEndpoints(const std::string& host) : saved_(GetAnalyticsEndpoints()) {
        SetAnalyticsEndpoints({host, host, "UA-1", "host.example"});
    }
    ~ScopedEndpoints() { SetAnalyticsEndpoints(saved_); }
    ScopedEndpoints(const ScopedEndpoints&) = delete;
    ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;

private:
    AnalyticsEndpoints saved_;
};

// Writes the value "AnalyticsEnabled" of the maker's "Quendra" key in the current world.
inline bool WriteAnalyticsSwitch(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Velmora Entertainment\\Quendra", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const bool written = RegSetValueExW(key, u"AnalyticsEnabled", 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

inline bool WriteAnalyticsSwitchText(const std::u16string& text) {
    return WriteAnalyticsSwitch(REG_SZ, text.c_str(), DWORD((text.size() + 1) * sizeof(char16_t)));
}

inline bool WriteAnalyticsSwitchNumber(DWORD number) { return WriteAnalyticsSwitch(REG_DWORD, &number, sizeof number); }

// The header of a session that measurement-protocol hits pass validation with.
inline EventHeader SessionHeader(const std::string& region = "eu") {
    EventHeader header;
    header.clientId = "cid-1";
    header.applicationVersion = "1.15.0.2916";
    header.locale = "enUS";
    header.region = region;
    return header;
}

// `protoc --decode <type>` of the bytes with the schema `file` of the folder `protoDir`; the text
// form, empty when protoc fails.
inline std::string ProtocDecode(const std::string& type, const std::string& protoDir, const std::string& file,
                                const std::string& bytes) {
    const std::string path = ::testing::TempDir() + "/analytics-body-" + std::to_string(::getpid());
    { std::ofstream(path, std::ios::binary) << bytes; }
    const std::string command = "protoc --decode " + type + " --proto_path=" + protoDir + " " + file + " < " + path;
    const std::string out = thalgrim::testing::CommandOutput(command);
    std::remove(path.c_str());
    return out;
}

// Keeps the requests that sinks create and the closures they post; runs nothing.
class RecordingProcessor : public RequestProcessor {
public:
    void Post(std::function<void()> closure) override { posted.push_back(std::move(closure)); }
    std::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) override {
        auto request = std::make_shared<http::AnalyticsRequest>(url, method);
        requests.push_back(request);
        return request;
    }
    // The body of request i as text.
    std::string Body(size_t i) const {
        const auto& body = requests.at(i)->Body();
        return std::string(body.begin(), body.end());
    }

    std::vector<std::shared_ptr<http::AnalyticsRequest>> requests;
    std::vector<std::function<void()>> posted;
};

}  // namespace qdp::analytics::test_support
