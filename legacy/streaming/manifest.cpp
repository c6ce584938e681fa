/*
 * Keeps the process-wide table of content servers and streamable files and turns a file id into a
 * download URL. GetFileURL finds the file entry, has ChooseServer weigh the servers for the
 * present time of day, and joins the drawn location to the file's relative path. Deactivating a
 * server makes its weight 0, which takes it out of later draws. The mutex covers only the making
 * and deleting of the manifest, so references into it must not be used after
 * DeleteStreamingManifest.
 */
#include "legacy/streaming/manifest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/string.h"

namespace Velmora::Streaming {

namespace {

constexpr int64_t kNanosecondsPerMinute = 60LL * 1000000000LL;
// This comes to 153722867 minutes, or 2562047:47, the last whole minute whose nanoseconds still
// fit in 64 bits.
constexpr int64_t kMaxTimestampMinutes = INT64_MAX / kNanosecondsPerMinute;

// A static inside the function is built on the first call, so the mutex is ready even if that call
// comes during static initialization.
std::mutex& ManifestMutex() {
    static std::mutex mutex;
    return mutex;
}
StreamingManifest* g_manifest = nullptr;
// Not owned: deleting the manifest leaves it set, so whoever set it must keep the object alive or
// reset it to null.
ManifestRandomNumberGenerator* g_testRandom = nullptr;

// True when `prefix` begins `text`, ignoring case, over the prefix's length.
bool BeginsIgnoringCase(const std::string& prefix, const char* text) {
    return text != nullptr && String::EqualNI(text, prefix.c_str(), prefix.size()) &&
           std::strlen(text) >= prefix.size();
}

// Appends text to a NUL-terminated buffer of `size` bytes, cutting it to fit.
void AppendBounded(char* buffer, size_t size, const std::string& text) {
    const size_t used = std::strlen(buffer);
    // The buffer is already full up to its terminator. With size 10, "server=cdn-eu" is cut to
    // "server=cd", and the next append returns here.
    if (used + 1 >= size) return;
    const size_t room = size - 1 - used;
    const size_t n = text.size() < room ? text.size() : room;
    std::memcpy(buffer + used, text.data(), n);
    buffer[used + n] = 0;
}

}  // namespace

}  // namespace Velmora::Streaming

// ---- the manifest's unused body callback --------------------------------------------------------

namespace System_Streaming {

HttpCallback::HttpCallback() {
    body.reserve(1024);
    Velmora::Thread::CreateEvent(&completion);
}

HttpCallback::~HttpCallback() {
    if (completion.handle != nullptr) CloseHandle(completion.handle);
}

bool HttpCallback::OnData(const void* data, uint32_t length) {
    if (length < 1) return true;
    body.append(static_cast<const char*>(data), length);
    received += length;
    return true;
}

void HttpCallback::OnComplete(Velmora::URL::DownloadResult value) {
    result = value;
    // The result is stored before the event is set, so a thread woken by it finds the final value.
    SetEvent(completion.handle);
}

// Waits without a limit until OnComplete sets the event; the timeout field plays no part here.
void HttpCallback::WaitForCompletion() { Velmora::Thread::WaitEvent(&completion, INFINITE); }

}  // namespace System_Streaming

namespace Velmora::Streaming {

namespace Manifests {

bool ManifestItem::SetValue(const char*, const char*) { return false; }

void ManifestItem::Serialize(char*, size_t) const {}

Velmora::Time::Timestamp TimeOfDayFromText(const char* text) {
    int hour = 0, minute = 0;
    // One number is enough: "7" leaves minute at 0 and means 7:00. Neither part is held to a clock
    // range, so "-1:30" gives -30 minutes.
    if (text == nullptr || std::sscanf(text, "%d:%d", &hour, &minute) < 1) hour = 0;
    // Widening the hour first keeps the product from overflowing 32 bits for a very large hour.
    const int64_t minutes = static_cast<int64_t>(hour) * 60 + minute;
    // A time too far from midnight for a timestamp to hold is as unreadable as no number.
    if (minutes > kMaxTimestampMinutes || minutes < -kMaxTimestampMinutes) return 0;
    return minutes * kNanosecondsPerMinute;
}

ServerItem::ServerItem(std::string serverName) : ManifestItem(std::move(serverName)) {
    timeslots.push_back(TimeSlot{TimeOfDayFromText("0:00"), 100});
}

// Atomic members cannot be copied, so the copy is written out in the assignment and reused here. A
// member added to the class must be added there too.
ServerItem::ServerItem(const ServerItem& other) : ManifestItem(other.name) { *this = other; }

ServerItem& ServerItem::operator=(const ServerItem& other) {
    name = other.name;
    location = other.location;
    timeslotIds = other.timeslotIds;
    timeslots = other.timeslots;
    useCount.store(other.useCount.load());
    canDeactivate = other.canDeactivate;
    maxRetry = other.maxRetry;
    active.store(other.active.load());
    return *this;
}

bool ServerItem::SetValue(const char* key, const char* value) {
    if (key == nullptr) return false;
    // A null value acts as empty text, which the numeric keys read as 0.
    const char* text = value != nullptr ? value : "";
    if (String::EqualI(key, "location")) {
        location = text;
    } else if (String::EqualI(key, "timeslotid")) {
        // Repeated keys collect here, while the other keys overwrite the earlier value.
        timeslotIds.push_back(text);
    } else if (String::EqualI(key, "maxretry")) {
        maxRetry = std::atoi(text);
    } else if (String::EqualI(key, "candeactivate")) {
        canDeactivate = std::atoi(text);
    } else {
        return false;
    }
    return true;
}

void ServerItem::Serialize(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return;
    // AppendBounded looks for the end of the existing text, so the buffer must start as an empty
    // string.
    buffer[0] = 0;
    AppendBounded(buffer, size, "server=" + name + "\r\n");
    AppendBounded(buffer, size, "\tlocation=" + location + "\r\n");
}

int32_t ServerItem::WeightAt(Velmora::Time::Timestamp timeOfDay) const {
    int32_t weight = 0;
    // The slots must be in ascending order of start, as the scan stops at the first later one.
    // With 6:00 at 100 and 8:30 at 0, 5:59 gives 0, 8:29 gives 100 and 8:30 gives 0.
    for (const TimeSlot& slot : timeslots) {
        if (slot.start > timeOfDay || active.load() == 0) break;
        weight = slot.weight;
    }
    // The flag is read again because another thread may clear it during the loop, which would
    // leave an earlier slot's weight behind.
    return active.load() != 0 ? weight : 0;
}

}  // namespace Manifests

// The check on n avoids a remainder by zero.
int64_t ManifestRandomNumberGenerator::Next(int64_t n) { return n > 0 ? static_cast<int64_t>(std::rand()) % n : 0; }

StreamingManifest::StreamingManifest()
    : serverList(new Velmora::URL::ServerList()), random(new ManifestRandomNumberGenerator()) {
    serverList->AddRef();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

StreamingManifest::~StreamingManifest() {
    delete random;
    serverList->Release();
}

Manifests::ServerItem& StreamingManifest::AddServer(const std::string& name, const std::string& location) {
    // An existing entry keeps its slots, retry limit and flags; only name and location are
    // overwritten. The returned reference stays valid as more servers are added, since map nodes
    // do not move.
    Manifests::ServerItem& item = servers[name];
    item.name = name;
    item.location = location;
    serverList->AddServer(location, std::string(), 10);
    return item;
}

StreamingManifest& GetStreamingManifest() {
    std::lock_guard<std::mutex> held(ManifestMutex());
    if (g_manifest == nullptr) g_manifest = new StreamingManifest();
    return *g_manifest;
}

void DeleteStreamingManifest() {
    std::lock_guard<std::mutex> held(ManifestMutex());
    delete g_manifest;
    g_manifest = nullptr;
}

void SetManifestRandom(ManifestRandomNumberGenerator* random) { g_testRandom = random; }

Manifests::FileItem* FindFile(uint32_t fileId) {
    StreamingManifest& manifest = GetStreamingManifest();
    auto found = manifest.files.find(fileId);
    if (found == manifest.files.end() || found->second.present == 0) return nullptr;
    return &found->second;
}

Velmora::Time::Timestamp CurrentTimeOfDay() {
    Velmora::Time::TimeRecord record;
    Velmora::Time::ToTimeRecord(&record, Velmora::Time::Now());
    // Only the date is replaced, so the result can be compared with slot starts, which count from
    // midnight of that same day.
    record.year = 2000;
    record.month = 1;
    record.day = 1;
    record.weekday = 0;
    record.yearDay = 0;
    return Velmora::Time::FromTimeRecord(record);
}

std::string ChooseServer(const std::vector<std::string>& names) { return ChooseServerAt(names, CurrentTimeOfDay()); }

std::string ChooseServerAt(const std::vector<std::string>& names, Velmora::Time::Timestamp timeOfDay) {
    StreamingManifest& manifest = GetStreamingManifest();
    struct Candidate {
        Manifests::ServerItem* server;
        int64_t runningTotal;
    };
    std::vector<Candidate> candidates;
    int64_t total = 0;
    auto consider = [&](Manifests::ServerItem& server) {
        // Servers without weight are never stored, so they do not use up one of the candidate
        // places.
        if (candidates.size() >= kMaxServerCandidates) return;
        const int32_t weight = server.WeightAt(timeOfDay);
        if (weight <= 0) return;
        // Each candidate keeps the sum up to and including itself: weights 100 and 40 are stored
        // as 100 and 140.
        total += weight;
        candidates.push_back(Candidate{&server, total});
    };
    if (names.empty()) {
        for (auto& [name, server] : manifest.servers) consider(server);
    } else {
        // The caller's order decides who gets the limited places, and a name listed twice takes
        // part twice.
        for (const std::string& name : names) {
            auto found = manifest.servers.find(name);
            if (found != manifest.servers.end()) consider(found->second);
        }
    }
    if (total <= 0) return std::string();
    ManifestRandomNumberGenerator* random = g_testRandom != nullptr ? g_testRandom : manifest.random;
    const int64_t r = random->Next(total);
    for (const Candidate& candidate : candidates) {
        // The first total above r wins, so with totals 100 and 140 the draws 0 to 99 pick the
        // first server and 100 to 139 the second.
        if (candidate.runningTotal > r) {
            candidate.server->useCount.fetch_add(1);
            return candidate.server->location;
        }
    }
    // Reached only if a generator answers with a number not below its bound.
    return std::string();
}

std::string GetFileURL(uint32_t fileId) {
    Manifests::FileItem* file = FindFile(fileId);
    if (file == nullptr) return std::string();
    return ChooseServer(file->serverNames) + file->RelativePath();
}

void DeactivateServer(const char* url) {
    if (url == nullptr) return;
    for (auto& [name, server] : GetStreamingManifest().servers) {
        if (server.canDeactivate > 0 && BeginsIgnoringCase(server.location, url)) server.active.store(0);
    }
}

int32_t RetryLimitFor(const char* url) {
    for (auto& [name, server] : GetStreamingManifest().servers) {
        // Inactive servers match too, and where several locations fit, the first in name order
        // decides.
        if (BeginsIgnoringCase(server.location, url)) return server.maxRetry;
    }
    return kDefaultRetryLimit;
}

}  // namespace Velmora::Streaming
