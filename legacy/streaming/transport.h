// The streaming transport: a byte range of a streamed file, from a "file://" location under one of
// the configured roots by plain file reads, or from "http://" / "https://" servers with ranged
// requests, retries and the optional per-block MD5 check of files stored with block checks.
// Failures go onto the calling thread's error chain in category 21.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/multi_server_download.h"
#include "foundation/sync.h"
#include "legacy/streaming/manifest.h"

namespace Velmora::Streaming::Transport {

constexpr uint32_t kCategoryTransport = 21;
constexpr uint32_t kDefaultTransportTimeoutMs = 10000;
// Pause after a transfer that did not start or ended without success.
constexpr uint32_t kRetryPauseMs = 10;
constexpr uint32_t kDigestTextSize = 32;
// The "file://" read's OpenMode: read, share read, open existing.
constexpr uint32_t kFileSchemeOpenMode = 0x1005;

// Why a download failed (the texts DownloadURL reports).
enum Reason : int32_t {
    REASON_NONE = 0,
    REASON_NOT_STARTED = 1,   // "DownloadURL failed with no error"
    REASON_SHORT = 2,         // "Downloaded smaller than expected"
    REASON_FAILED = 3,        // "DownloadURL failed[ - Timed out| - File not found]"
    REASON_MD5 = 4,           // "MD5 check failed"
    REASON_COPIED_SHORT = 5,  // "Copied smaller than expected"
};
// The text of a reason; for REASON_FAILED it depends on the transfer's result.
const char* ReasonText(int32_t reason, int32_t result);

// The process-wide settings, set by the host before streaming starts.
struct Settings {
    uint32_t timeout = kDefaultTransportTimeoutMs;
    bool synchronous = false;
    // Sent as Basic credentials when both are set, and only to https servers: a download that
    // would send them over plain http is refused before any request goes out.
    std::string user;
    std::string password;
    // Folders that "file://" locations may read below; none: "file://" is refused.
    std::vector<std::string> fileRoots;
};
Settings& GetSettings();
// Switched off, every fetch fails (on by default).
void SetTransportEnabled(bool enabled);
bool IsTransportEnabled();

// One transfer of a byte range into a caller's body buffer.
class TransportHttpCallback : public Velmora::URL::DownloadCallback {
public:
    explicit TransportHttpCallback(std::string* body);
    ~TransportHttpCallback() override;

    uint32_t GetTimeout() override { return timeout_; }
    void GetRange(int64_t* first, int64_t* last) override;
    bool IsCancelled() override { return stop_.load(); }
    bool IsSynchronous() override;
    void WaitForCompletion() override;
    const char* GetAuthorization() override;
    void OnStatusCode(int32_t status) override { status_.store(status); }
    // Keeps only the bytes of the range; asks to stop once it has them all.
    bool OnData(const void* data, uint32_t length) override;
    // Success for result 0 (done) and 9 (cancelled, after the range was complete).
    void OnComplete(Velmora::URL::DownloadResult result) override;

    void SetRange(uint64_t first, uint64_t last);
    // Both empty: no credentials.
    void SetCredentials(const std::string& user, const std::string& password);
    void SetTimeout(uint32_t ms) { timeout_ = ms; }
    // Empties the body and clears received, stop and success for the next attempt.
    void Reset();

    uint64_t Received() const { return received_; }
    bool Succeeded() const { return success_; }
    int32_t Result() const { return result_; }
    int32_t Status() const { return status_.load(); }

private:
    std::string* body_;
    std::string authorization_;  // "Basic ..." or empty
    uint64_t received_ = 0;
    uint64_t skipped_ = 0;  // bytes before the range of a 200 answer, dropped
    uint64_t first_ = 0, last_ = 0;
    uint32_t timeout_;
    Velmora::Thread::EventHolder completion_{};
    std::atomic<bool> stop_{false};
    int32_t result_ = 0;
    bool success_ = false;
    std::atomic<int32_t> status_{0};
};

// What one fetch asks for.
struct DownloadRequest {
    std::optional<Manifests::BlockLayout> blockLayout;
    std::string url;           // the server location and the relative path
    std::string relativePath;  // what is asked of the server list
    int32_t retryLimit = kDefaultRetryLimit;
    Velmora::URL::ServerList* serverList = nullptr;  // a reference is held while the request is used
};

// One ranged request of DownloadURL: the part file (or the file), the stored bytes asked for
// (inclusive) and how many wanted file bytes they hold.
struct DownloadRange {
    std::string path;
    uint64_t first;
    uint64_t last;
    uint64_t length;
};
// The ranges of (offset, count) of a file of `fileSize` bytes; `skip` is the offset's distance
// from its block's start (0 without block layout). False for a layout that cannot be used
// (block or part size not positive, part size not a multiple of the block size).
bool PlanRanges(const std::optional<Manifests::BlockLayout>& layout, const std::string& relativePath,
                uint64_t fileSize, uint64_t offset, uint32_t count, std::vector<DownloadRange>& ranges,
                uint64_t& skip);
// Checks a body of blocks, each followed by the 32 hex characters of its MD5 (the last block
// shorter), and leaves only the block bytes in it. False for an empty body, a digest that does not
// match or a body that does not split into blocks and digests.
bool VerifyBlocks(std::string& body, int32_t blockSize);

// Reads `count` bytes at `offset` of the request's file. False (and an error in category 21)
// when the transport is off, the scheme is not "file://", "http://" or "https://", a "file://"
// path is outside the roots or names "..", or the download fails.
bool Fetch(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, int32_t count);
// The "http://" and "https://" part of Fetch.
bool DownloadURL(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, int32_t count);

}  // namespace Velmora::Streaming::Transport
