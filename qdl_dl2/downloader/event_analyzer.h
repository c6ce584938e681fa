// The history of how retry downloads ended, searched for the pattern of a transparent proxy: the
// same range of the same resource arriving with the same content (equal MD5) from different
// addresses, or from a fallback server after a primary one. It counts what it sees, asks the
// downloader to bypass caches for a resource a primary server repeated, and reports a detection
// as a structured record and a log line.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "qdl_base/source/base/steady_clock.h"

namespace qdl {

// One ended retry download.
struct FetchEvent {
    enum FieldKey { FIELD_ADDRESS = 0, FIELD_MD5 = 1, FIELD_RESULT = 2 };

    uint64_t size = UINT64_MAX;  // all ones: to the end of the resource
    uint64_t offset = 0;
    std::string path;
    bool fallback = false;  // served from the fallback servers
    bool consumed = false;  // already paired with a later event
    // FIELD_ADDRESS the host's address text, FIELD_MD5 the content's MD5 in lower-case hex,
    // FIELD_RESULT the download result's name. A failed download carries the result only.
    std::map<int, std::string> fields;
    uint64_t time = 0;  // steady-clock nanoseconds, set when added
};

// The downloader's countermeasures against caching proxies.
class IStandardCountermeasure {
public:
    virtual ~IStandardCountermeasure() = default;
    // Fetch the resource with the no-cache request tier from now on.
    virtual void EnableNoCacheTier(const std::string& path) = 0;
};

class StandardEventAnalyzer {
public:
    // Bit 0 of the flags: analyze after each added event.
    static constexpr uint32_t kAnalyzeFlag = 1;
    static constexpr size_t kHistoryLimit = 128;
    // Events older than this are no longer compared.
    static constexpr uint64_t kPairingWindow = 300000000000;

    struct Counters {
        uint64_t success = 0;
        uint64_t tier2Failed = 0;
        uint64_t diffMD5other = 0;
        uint64_t diffMD5same = 0;
        uint64_t sameMD5other = 0;
        uint64_t sameMD5same = 0;
        uint64_t tier1Failed = 0;
    };

    // countermeasure may be null. clock gives steady-clock nanoseconds (the library's clock
    // unless another is given).
    StandardEventAnalyzer(uint32_t flags, IStandardCountermeasure* countermeasure,
                          uint64_t (*clock)() = &SteadyClock::Now);

    // Stamps and stores the event (dropping the oldest beyond 128) and, when analysis is on,
    // compares it with the earlier ones. hasPrimary: the download's set has a server without the
    // fallback flag. The countermeasure is called with the analyzer's lock held and must not call
    // back into it.
    void AddEvent(const FetchEvent& event, bool hasPrimary);

    Counters GetCounters() const;
    size_t HistorySize() const;

private:
    void Analyze(bool hasPrimary);
    void Report(const FetchEvent& newest, const FetchEvent& earlier);

    uint32_t m_flags;
    std::deque<FetchEvent> m_history;
    mutable std::mutex m_mutex;
    IStandardCountermeasure* m_countermeasure;
    std::map<std::string, int> m_reportedPaths;
    Counters m_counters;
    uint64_t (*m_clock)();
};

}  // namespace qdl
