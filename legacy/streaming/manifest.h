// The streaming manifest: the content servers that may be asked for the bytes of streamed files,
// with their weights by time of day and their retry limits, and the streamable files. One per
// process, made on first use and deleted by the streaming shutdown. Nothing in this library fills
// the tables: the host that starts streaming does, before any streamed file is opened (the tables
// have no lock; only a server's use count and active flag change afterwards, atomically).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/multi_server_download.h"
#include "foundation/sync.h"
#include "foundation/time.h"

namespace System_Streaming {

// A body-collecting callback of the URL transport; the manifest keeps one, nothing sends with it.
class HttpCallback : public Velmora::URL::DownloadCallback {
public:
    HttpCallback();
    ~HttpCallback() override;
    bool OnData(const void* data, uint32_t length) override;
    void OnComplete(Velmora::URL::DownloadResult result) override;
    void WaitForCompletion() override;
    uint32_t GetTimeout() override { return timeout; }
    void SetTimeout(uint32_t ms) { timeout = ms; }
    bool IsCancelled() override { return stop.load(); }
    bool IsSynchronous() override { return true; }

    std::string body;
    uint64_t received = 0;
    Velmora::URL::DownloadResult result = Velmora::URL::URL_RESULT_OK;
    uint32_t timeout = 60000;
    Velmora::Thread::EventHolder completion{};
    std::atomic<bool> stop{false};
};

}  // namespace System_Streaming

namespace Velmora::Streaming {

namespace Manifests {

// Base of manifest entries.
class ManifestItem {
public:
    explicit ManifestItem(std::string itemName = {}) : name(std::move(itemName)) {}
    virtual ~ManifestItem() = default;
    // Sets one key of the entry from its text form; false for a key the entry does not know.
    virtual bool SetValue(const char* key, const char* value);
    // Writes the entry's text form into the buffer (NUL-terminated, cut to the size).
    virtual void Serialize(char* buffer, size_t size) const;

    std::string name;
};

// One weight from a time of day on: start is a Timestamp on 2000-01-01 (UTC).
struct TimeSlot {
    Velmora::Time::Timestamp start;
    int32_t weight;
};

// "h:m" read as hour and minute (anything unreadable counts as 0) into a time of day.
Velmora::Time::Timestamp TimeOfDayFromText(const char* text);

class ServerItem : public ManifestItem {
public:
    explicit ServerItem(std::string serverName = {});
    ServerItem(const ServerItem& other);
    ServerItem& operator=(const ServerItem& other);

    // Keys, ignoring case: "location", "timeslotid", "maxretry", "candeactivate".
    bool SetValue(const char* key, const char* value) override;
    // "server=<name>\r\n\tlocation=<location>\r\n".
    void Serialize(char* buffer, size_t size) const override;

    // The weight at a time of day (a Timestamp on 2000-01-01); 0 while inactive.
    int32_t WeightAt(Velmora::Time::Timestamp timeOfDay) const;

    std::string location;                 // base of the server's URLs
    std::vector<std::string> timeslotIds;
    std::vector<TimeSlot> timeslots;      // a new item: one slot, 00:00 with weight 100
    std::atomic<int32_t> useCount{0};
    int32_t canDeactivate = 0;
    int32_t maxRetry = 5;
    std::atomic<uint8_t> active{1};
};

// How a file with block checks is stored: blocks of blockSize bytes, each followed by the
// 32 hex characters of its MD5; that stream cut into part files of partSize data bytes.
struct BlockLayout {
    int32_t blockSize;
    int32_t partSize;
};

class FileItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;

    // texts[1] followed by texts[0]: the path relative to a server location.
    std::string RelativePath() const { return texts[1] + texts[0]; }
    // texts[2]: where the file appears locally (the streaming layer lists it there).
    const std::string& LocalPath() const { return texts[2]; }

    std::string texts[5];
    uint64_t size = 0;                       // 0: a directory
    std::optional<BlockLayout> blockLayout;  // none: stored without block checks
    uint8_t present = 0;                     // clear: treated as absent
    int32_t stamp = 0;                       // kept in the partial files
    std::vector<std::string> serverNames;    // empty: any server
    std::vector<std::string> extra;
};

}  // namespace Manifests

// Next(n) = rand() mod n, the C runtime's generator (seeded with the time when the manifest is made).
class ManifestRandomNumberGenerator {
public:
    virtual ~ManifestRandomNumberGenerator() = default;
    virtual int64_t Next(int64_t n);
};

class StreamingManifest {
public:
    StreamingManifest();
    ~StreamingManifest();
    StreamingManifest(const StreamingManifest&) = delete;
    StreamingManifest& operator=(const StreamingManifest&) = delete;

    // Adds (or replaces) a server entry and its location in the transport's server list.
    Manifests::ServerItem& AddServer(const std::string& name, const std::string& location);

    std::map<std::string, Manifests::ServerItem> servers;  // plain byte order of the names
    std::map<uint32_t, Manifests::FileItem> files;         // by the inode number of the path
    Velmora::URL::ServerList* serverList;                  // one reference held
    ManifestRandomNumberGenerator* random;
    System_Streaming::HttpCallback callback;
};

// At most this many servers take part in one choice (the first ones in order).
constexpr size_t kMaxServerCandidates = 5;
// The retry limit of a URL that no server's location begins.
constexpr int32_t kDefaultRetryLimit = 10;

// The manifest, made on first use.
StreamingManifest& GetStreamingManifest();
// Deletes the manifest (streaming shutdown); the next use makes a new one.
void DeleteStreamingManifest();
// Replaces the manifest's generator (tests); null restores rand().
void SetManifestRandom(ManifestRandomNumberGenerator* random);

// The entry of a file id; null when missing or not present.
Manifests::FileItem* FindFile(uint32_t fileId);
// The time of day now: the current UTC time moved to 2000-01-01.
Velmora::Time::Timestamp CurrentTimeOfDay();
// A server location drawn by weight among the named servers (all when none are named); empty
// when no server has a positive weight. The chosen server's use count rises.
std::string ChooseServer(const std::vector<std::string>& names);
std::string ChooseServerAt(const std::vector<std::string>& names, Velmora::Time::Timestamp timeOfDay);
// The chosen server's location followed by the file's relative path; empty when not in the manifest.
std::string GetFileURL(uint32_t fileId);
// Clears `active` of every server that may be deactivated and whose location begins the URL.
void DeactivateServer(const char* url);
// The maxRetry of the first server whose location begins the URL (ignoring case); 10 otherwise.
int32_t RetryLimitFor(const char* url);

}  // namespace Velmora::Streaming
