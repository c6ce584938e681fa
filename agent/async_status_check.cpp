#include "agent/async_status_check.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/agent_peer.h"
#include "agent/handshake_reply.h"
#include "agent/update_agent.h"
#include "foundation/code_signature.h"
#include "foundation/held_program.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "foundation/process.h"
#include "foundation/string.h"
#include "foundation/sync.h"
#include "foundation/system_info.h"
#include "foundation/time.h"
#include "foundation/url_transport.h"
#include "foundation/utf.h"
#include "log/log.h"

namespace Agent {

namespace {


// The lookup's own buffers: the folders beside the setup path are always built within this, the
// launch and the port lookup work in the larger one.
constexpr size_t kLookupSize = 260;
constexpr size_t kLaunchLookupSize = 520;
constexpr size_t kArgumentSize = 1024;
// No override or port file comes near this; a larger one is not read.
constexpr uint64_t kMaxSmallFileSize = 1u << 20;
// A handshake reply is a few hundred bytes; a peer that sends more is not the agent.
constexpr size_t kMaxHandshakeReply = 1u << 20;

// Copies `text` into a string that a buffer of `size` bytes could hold; false when it does not fit.
bool Fits(const std::string& text, size_t size) { return text.size() + 1 <= size; }

// The whole of a small file read with the Win32 calls: open existing for reading, shared for
// reading. False when it cannot be opened, its size not read, it is too large, or the read falls short.
bool ReadSmallFile(const std::string& path, std::string& out) {
    out.clear();
    const std::u16string wide = Velmora::String::Utf8ToUtf16String(path.c_str());
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 0 && static_cast<uint64_t>(size.QuadPart) <= kMaxSmallFileSize;
    if (ok && size.QuadPart > 0) {
        std::string data(static_cast<size_t>(size.QuadPart), '\0');
        DWORD read = 0;
        ok = ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr) && read == data.size();
        if (ok) out.swap(data);
    }
    CloseHandle(file);
    return ok;
}

// Locale and session go into a line-feed separated argument text: a line break (or a 0 byte)
// inside either would start an argument of its own, so the value ends there.
std::string SafeArgumentValue(const std::string& value) { return value.substr(0, value.find_first_of(std::string("\r\n\0", 3))); }

std::string FormatArgument(const char* format, const std::string& value) {
    char buffer[kArgumentSize];
    std::snprintf(buffer, sizeof buffer, format, value.c_str());
    return buffer;
}

// Paths compared as Windows compares them: full form, either separator, letters without case.
std::string ComparablePath(const std::string& path) {
    char full[MAX_PATH] = {};
    std::string text = Velmora::File::GetFullPath(path.c_str(), full) ? std::string(full) : path;
    for (char& c : text) {
        if (c == '/') c = '\\';
        c = Velmora::String::AsciiLower(c);
    }
    return text;
}

// The handshake request: a blocking GET with the client's process id, collecting the reply.
class HttpCallback : public Velmora::URL::DownloadCallback {
public:
    HttpCallback(uint32_t timeoutMs, const std::atomic<bool>& cancelled, HANDLE cancelEvent)
        : timeout_(timeoutMs), cancelled_(cancelled), cancelEvent_(cancelEvent) {
        Velmora::Thread::CreateEvent(&done_);
        headers_[kHandshakePidHeader] = std::to_string(GetCurrentProcessId());
    }
    ~HttpCallback() override {
        if (done_.handle != nullptr) CloseHandle(done_.handle);
    }

    void OnStatusCode(int32_t status) override { status_ = status; }
    uint32_t GetTimeout() override { return timeout_; }
    const std::map<std::string, std::string>* GetHeaders() override { return &headers_; }
    bool IsSynchronous() override { return true; }
    bool IsCancelled() override { return cancelled_.load(); }
    HANDLE GetCancelEvent() override { return cancelEvent_; }
    void WaitForCompletion() override { Velmora::Thread::WaitEvent(&done_, INFINITE); }
    const char* GetMethod() override { return "GET"; }
    bool UseDirectConnection() override { return true; }
    bool OnData(const void* data, uint32_t length) override {
        if (reply_.size() + length > kMaxHandshakeReply) {
            cut_ = true;
            return false;
        }
        reply_.append(static_cast<const char*>(data), length);
        return true;
    }
    void OnComplete(Velmora::URL::DownloadResult result) override {
        result_ = result;
        SetEvent(done_.handle);
    }

    int32_t Status() const { return status_; }
    Velmora::URL::DownloadResult Result() const { return result_; }
    // The reply as text: up to its first 0 byte.
    const char* Text() const { return reply_.c_str(); }
    // The reply went beyond its bound: what was kept is only its beginning.
    bool Cut() const { return cut_; }

private:
    std::string reply_;
    bool cut_ = false;
    int32_t status_ = 0;
    Velmora::URL::DownloadResult result_ = Velmora::URL::URL_RESULT_OK;
    Velmora::Thread::EventHolder done_{};
    uint32_t timeout_;
    const std::atomic<bool>& cancelled_;
    HANDLE cancelEvent_;
    std::map<std::string, std::string> headers_;
};

}  // namespace

bool AppendAgentExecutable(std::string& path, size_t size) {
    char buffer[4096];
    if (size > sizeof buffer) size = sizeof buffer;
    if (!Fits(path, size)) return false;
    Velmora::String::Copy(buffer, path.c_str(), sizeof buffer);
    Velmora::Path::Join(buffer, sizeof buffer, path.c_str(), kAgentExecutableName);
    path = buffer;
    if (!Fits(path, size)) return false;  // a path that does not fit is not found
    return Velmora::File::IsFile(path.c_str());
}

bool FindSettingValue(const std::string& text, const char* key, std::string& value, size_t size) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t begin = at + std::strlen(key);
    const size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
    if (end - begin + 1 > size) return false;
    value = text.substr(begin, end - begin);
    return true;
}

int32_t ParsePortText(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

AsyncStatusCheck::AsyncStatusCheck(const std::string& setupPath, const std::string& locale, const char* session, ServerKind kind,
                                   const AgentSettings& settings)
    : impl_(std::make_unique<Impl>(setupPath, locale, session, kind, settings)) {}

AsyncStatusCheck::Impl::Impl(const std::string& setupPathIn, const std::string& localeIn, const char* sessionIn, ServerKind kind,
                             const AgentSettings& settingsIn)
    : setupPath(setupPathIn), locale(localeIn), serverKind(kind), settings(settingsIn) {
    Velmora::String::Copy(session, sessionIn != nullptr ? sessionIn : "", sizeof session);
    cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

AsyncStatusCheck::Impl::~Impl() {
    cancelled.store(true);
    if (cancelEvent != nullptr) CloseHandle(cancelEvent);
}

void AsyncStatusCheck::Impl::PauseUnlessCancelled(uint64_t ms) {
    const DWORD wait = static_cast<DWORD>(std::min<uint64_t>(ms, INFINITE - 1));
    if (cancelEvent != nullptr)
        WaitForSingleObject(cancelEvent, wait);
    else
        Sleep(wait);
}

void AsyncStatusCheck::Impl::Cancel() {
    cancelled.store(true);
    if (cancelEvent != nullptr) SetEvent(cancelEvent);
}

bool AsyncStatusCheck::Impl::ReadDebugOverride(std::string& out, size_t size) {
    const size_t dot = setupPath.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string overridePath = setupPath.substr(0, dot + 1) + kOverrideExtension;
    std::string text;
    if (!ReadSmallFile(overridePath, text)) {
        out.clear();
        return false;
    }
    text = text.c_str();  // the text ends at its first 0 byte
    std::string folder;
    if (!FindSettingValue(text, kOverrideAgentDirKey, folder, size)) {
        if (!FindSettingValue(text, kOverridePlatformDirKey, folder, size)) {
            out.clear();
            return false;
        }
        folder += kAgentFolderUnderPlatform;
        if (!Fits(folder, size)) {
            out.clear();
            return false;
        }
    }
    out = folder;
    return AppendAgentExecutable(out, size);
}

bool AsyncStatusCheck::Impl::FindAgentExecutable(std::string& out, size_t size) {
    if (ReadDebugOverride(out, size)) return true;

    // The setup's folder, or the path itself when it names no file.
    std::string base;
    if (Velmora::File::IsFile(setupPath.c_str())) {
        char folder[kLookupSize] = {};
        if (setupPath.size() + 1 <= kLookupSize) {
            Velmora::Path::Split(setupPath.c_str(), folder, sizeof folder, nullptr, 0);
            base = folder;
        }
    } else if (Fits(setupPath, kLookupSize)) {
        base = setupPath;
    }
    if (!base.empty()) {
        std::string work = base;
        std::replace(work.begin(), work.end(), '\\', '/');
        if (const char* tree = Velmora::Path::FindAppsQuendraPrefix(work.c_str())) work.resize(static_cast<size_t>(tree - work.c_str()));
        char joined[kLookupSize] = {};
        Velmora::Path::Join(joined, sizeof joined, work.c_str(), kAgentFolderUnderTreeRoot);
        out = joined;
        const std::string whole = work + "/" + kAgentFolderUnderTreeRoot;
        if (Fits(whole, kLookupSize) && AppendAgentExecutable(out, kLookupSize)) return true;
    }

    char common[kLookupSize] = {};
    if (size < kLookupSize || !Velmora::System::GetCommonAppDataFolder(common, sizeof common)) return false;
    char joined[kLaunchLookupSize] = {};
    Velmora::Path::Join(joined, sizeof joined, common, kAgentFolderUnderCommonAppData);
    out = joined;
    return AppendAgentExecutable(out, size);
}

int32_t AsyncStatusCheck::Impl::GetAgentPort() {
    std::string path;
    if (!FindAgentExecutable(path, kLaunchLookupSize)) return kDefaultAgentPort;
    const char* extension = Velmora::Path::GetExtension(path.c_str(), 0);
    path.resize(static_cast<size_t>(extension - path.c_str()));
    path += kPortFileExtension;
    std::string text;
    ReadSmallFile(path, text);
    if (text.empty()) return kDefaultAgentPort;
    return ParsePortText(text.c_str());
}

bool AsyncStatusCheck::Impl::LaunchAgent() {
    std::string path;
    if (!FindAgentExecutable(path, kLaunchLookupSize)) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "No Agent found";
        lastError = kErrorNoAgent;
        return false;
    }
    // Held from the check until the agent has started: the agent that runs is the image checked.
    Velmora::Process::HeldProgram program(path.c_str());
    const Velmora::Process::SignatureCheckResult& check = program.Check();
    if (check.status != 0) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Code sign verification failed for Agent, err=" << check.status
                                                    << " OS err details1=" << check.trustResult
                                                    << " OS err details2=" << check.systemError;
        lastError = kErrorAgentLaunch;
        return false;
    }
    std::string arguments = FormatArgument(kLocaleArgument, SafeArgumentValue(locale));
    const std::string sessionText = SafeArgumentValue(session);
    if (!sessionText.empty()) arguments += "\n" + FormatArgument(kSessionArgument, sessionText);
    switch (serverKind) {
        case SERVERKIND_RETAIL: arguments += std::string("\n") + kSwitcherRetail; break;
        case SERVERKIND_BETA: arguments += std::string("\n") + kSwitcherBeta; break;
        case SERVERKIND_PTR: arguments += std::string("\n") + kSwitcherPtr; break;
        default: break;
    }
    Velmora::Process::LaunchOptions options;
    options.arguments.push_back(arguments);
    options.image = program.Image();
    Velmora::Process::LaunchResult result;
    const bool started = Velmora::Process::LaunchProcess(path.c_str(), &options, &result);
    program.Release();
    if (started) {
        PauseUnlessCancelled(settings.timings.launchSettleMs);
        return true;
    }
    lastError = kErrorAgentLaunch;
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Failed to launch Agent, launch status=" << result.status.load()
                                                << " launch result=" << result.error.load()
                                                << " OS error=" << result.systemError.load();
    return false;
}

bool AsyncStatusCheck::Impl::VerifyPeer(int32_t pid, int32_t peerPort) {
    if (pid <= 0 || peerPort < 1 || peerPort > 65535) return false;
    // The reply may name any process; the one that holds the port is the one that answered.
    if (LoopbackListenerOwner(static_cast<uint16_t>(peerPort)) != static_cast<uint32_t>(pid)) return false;
    std::string agentPath;
    if (!FindAgentExecutable(agentPath, kLaunchLookupSize)) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    WCHAR image[1024] = {};
    DWORD length = sizeof image / sizeof image[0];
    const BOOL known = QueryFullProcessImageNameW(process, 0, image, &length);
    CloseHandle(process);
    if (!known) return false;
    const std::string imagePath = Velmora::String::Utf16ToUtf8String(reinterpret_cast<const char16_t*>(image), static_cast<long>(length));
    return ComparablePath(imagePath) == ComparablePath(agentPath);
}

AsyncStatusCheck::HandshakeOutcome AsyncStatusCheck::Impl::Handshake(uint32_t timeoutMs) {
    if (!Velmora::Process::IsAgentProcessRunning()) return HANDSHAKE_NO_PROCESS;
    lastError = kErrorHandshake;
    HttpCallback callback(timeoutMs, cancelled, cancelEvent);

    int32_t tryPort = lastGoodPort;
    lastGoodPort = 0;
    if (tryPort != 0 && !Velmora::URL::SendRequest(lastUrl.c_str(), &callback)) tryPort = 0;
    if (tryPort == 0) {
        tryPort = GetAgentPort();
        // A port file naming no port gives nothing to connect to.
        if (tryPort < 1 || tryPort > 65535) return HANDSHAKE_NOT_STARTED;
        char url[64];
        std::snprintf(url, sizeof url, kHandshakeUrlFormat, tryPort);
        lastUrl = url;
        if (!Velmora::URL::SendRequest(lastUrl.c_str(), &callback)) return HANDSHAKE_NOT_STARTED;
    }

    if (cancelled.load()) return HANDSHAKE_FAILED;  // given up: no answer to judge
    if (callback.Status() != kStatusOk) {
        // No status at all is the agent not listening yet, the usual case right after a launch.
        if (callback.Status() == 0)
            QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_INFO) << "Agent init returned status code=0";
        else
            QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent init returned status code=" << callback.Status();
        return callback.Result() == Velmora::URL::URL_RESULT_TIMED_OUT ? HANDSHAKE_TIMED_OUT : HANDSHAKE_FAILED;
    }
    if (callback.Cut()) {
        // Read from its beginning only, a reply could lack the members it has further on.
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent init reply larger than " << kMaxHandshakeReply << " bytes";
        return HANDSHAKE_FAILED;
    }
    const HandshakeReply reply = ReadHandshakeReply(callback.Text());
    if (!reply.hasVersion) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent did not provide a version";
        return HANDSHAKE_FAILED;
    }
    if (!reply.hasPid) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent did not provide a pid";
        return HANDSHAKE_FAILED;
    }
    // Anything may listen on a loop-back port: the peer counts as the agent only when the
    // process that owns the port's listening socket is the one it names and runs the agent
    // executable.
    if (settings.verifyAgentPeer && !VerifyPeer(reply.pid, tryPort)) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent peer check failed, pid=" << reply.pid;
        return HANDSHAKE_FAILED;
    }
    Velmora::String::Copy(version, reply.version.c_str(), sizeof version);
    agentPid = reply.pid;
    if (reply.hasUserId) userId = reply.userId;
    if (reply.hasAuthorization) Velmora::String::Copy(authorization, reply.authorization.c_str(), sizeof authorization);
    if (reply.hasSession) Velmora::String::Copy(session, reply.session.c_str(), sizeof session);
    lastGoodPort = tryPort;
    lastError = 0;
    connected = true;
    port = tryPort;
    return HANDSHAKE_OK;
}

bool AsyncStatusCheck::Impl::Connect() {
    const AgentTimings& timings = settings.timings;
    retryAttempts = 0;
    if (Handshake(timings.firstHandshakeMs) == HANDSHAKE_OK) return true;
    if (cancelled.load()) return false;
    if (!LaunchAgent()) {
        if (!cancelled.load()) QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Failed to start Agent";
        return false;
    }

    // Retries for the window after the launch. While the agent is not listening yet each attempt
    // fails at once, so the time-out grows only after an attempt that really ran out of time, and
    // no attempt may outlast the window or the per-attempt bound.
    const uint64_t start = Velmora::Time::GetMilliseconds();
    uint64_t timeout = timings.firstRetryTimeoutMs;
    for (;;) {
        const uint64_t elapsed = Velmora::Time::GetMilliseconds() - start;
        if (elapsed >= timings.retryWindowMs) break;
        const uint64_t left = timings.retryWindowMs - elapsed;
        const uint64_t attempt = std::max<uint64_t>(1, std::min({timeout, left, uint64_t{timings.maxAttemptMs}}));
        const HandshakeOutcome outcome = Handshake(static_cast<uint32_t>(attempt));
        if (outcome == HANDSHAKE_OK) return true;
        ++retryAttempts;
        if (cancelled.load()) return false;
        if (outcome == HANDSHAKE_TIMED_OUT) timeout = std::min<uint64_t>(timeout * 2, timings.maxAttemptMs);
        PauseUnlessCancelled(timings.retryPauseMs);
        if (cancelled.load()) return false;
    }
    if (cancelled.load()) return false;
    if (Handshake(timings.lastHandshakeMs) == HANDSHAKE_OK) return true;
    ++retryAttempts;
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Failed to communicate with Agent after launch, attempts=" << retryAttempts;
    return false;
}

}  // namespace Agent
