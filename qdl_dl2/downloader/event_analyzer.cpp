/*
 * Keeps a bounded history of ended retry downloads and searches it, oldest first, for an earlier
 * download of the same range each time one is added. AddEvent stamps, stores and analyses under
 * one lock; Analyze and Report take no lock and rely on that one. Which counter a pair raises
 * depends on whether the set has a primary server, which kind of server delivered each copy, and
 * whether addresses and digests agree.
 */
#include "qdl_dl2/downloader/event_analyzer.h"

#include "qdl_base/source/base/analytic_message.h"
#include "qdl_base/source/base/diag.h"

namespace qdl {

namespace {

constexpr const char* kChannel = "Downloader";
constexpr const char* kSubsystem = "qdl_downloader";

// Guards the at() calls below, which would throw for a failed download because it carries only its
// result.
bool HasAddressAndDigest(const FetchEvent& event) {
    return event.fields.count(FetchEvent::FIELD_ADDRESS) != 0 && event.fields.count(FetchEvent::FIELD_MD5) != 0;
}

}  // namespace

StandardEventAnalyzer::StandardEventAnalyzer(uint32_t flags, IStandardCountermeasure* countermeasure, uint64_t (*clock)())
    : m_flags(flags), m_countermeasure(countermeasure), m_clock(clock ? clock : &SteadyClock::Now) {}

void StandardEventAnalyzer::AddEvent(const FetchEvent& event, bool hasPrimary) {
    std::lock_guard<std::mutex> lock(m_mutex);
    FetchEvent stamped = event;
    stamped.time = m_clock();
    while (m_history.size() >= kHistoryLimit) m_history.pop_front();
    // Room was made first, so the newest event is never the one dropped and the history stays at
    // 128 or fewer.
    m_history.push_back(std::move(stamped));
    if (m_flags & kAnalyzeFlag) Analyze(hasPrimary);
}

StandardEventAnalyzer::Counters StandardEventAnalyzer::GetCounters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

size_t StandardEventAnalyzer::HistorySize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_history.size();
}

void StandardEventAnalyzer::Analyze(bool hasPrimary) {
    const FetchEvent& newest = m_history.back();
    if (!HasAddressAndDigest(newest)) return;
    const uint64_t now = m_clock();
    // Clamped so the unsigned subtraction cannot wrap: a clock at 100 s gives 0, and no event is
    // too old.
    const uint64_t oldest = now > kPairingWindow ? now - kPairingWindow : 0;
    const std::string& address = newest.fields.at(FetchEvent::FIELD_ADDRESS);
    const std::string& digest = newest.fields.at(FetchEvent::FIELD_MD5);

    // Ends before the last element, which is the newest event itself.
    for (size_t i = 0; i + 1 < m_history.size(); ++i) {
        FetchEvent& earlier = m_history[i];
        // The window includes its edge: an event exactly 300 s old is still compared.
        if (earlier.time < oldest || earlier.consumed || !HasAddressAndDigest(earlier) || earlier.path != newest.path ||
            earlier.size != newest.size || earlier.offset != newest.offset) {
            continue;
        }
        const bool sameAddress = earlier.fields.at(FetchEvent::FIELD_ADDRESS) == address;
        const bool sameDigest = earlier.fields.at(FetchEvent::FIELD_MD5) == digest;
        bool detected = false;
        if (!hasPrimary) {
            // Only the pattern counts; other pairs leave the walk going.
            if (sameAddress || !sameDigest) continue;
            ++m_counters.tier1Failed;
            detected = true;
        } else if (!newest.fallback) {
            // A primary server repeated the range: bypass caches for it, compare no further.
            ++m_counters.tier1Failed;
            // Digests play no part here. The return comes before the earlier event is marked
            // consumed, so a later fallback download can still pair with it.
            if (m_countermeasure) m_countermeasure->EnableNoCacheTier(newest.path);
            return;
        } else if (!earlier.fallback) {
            // Equal bytes from a primary and a fallback server count as a detection; different
            // bytes mean the fallback delivered something new.
            if (sameDigest) {
                ++m_counters.tier2Failed;
                detected = true;
            } else {
                ++m_counters.success;
            }
        } else if (sameDigest) {
            if (sameAddress) {
                ++m_counters.sameMD5same;
            } else {
                ++m_counters.sameMD5other;
                detected = true;
            }
        } else {
            ++(sameAddress ? m_counters.diffMD5same : m_counters.diffMD5other);
        }
        // An earlier event is paired off once. The newest stays unconsumed, so a later download
        // can pair with it in turn.
        earlier.consumed = true;
        if (detected) Report(newest, earlier);
        return;
    }
}

// Status is kept by path alone: the first detection for a path says FLAGGED and later ones FAILED,
// even for another range of it.
void StandardEventAnalyzer::Report(const FetchEvent& newest, const FetchEvent& earlier) {
    const auto reported = m_reportedPaths.find(newest.path);
    const char* status = "FLAGGED";
    if (reported == m_reportedPaths.end()) {
        m_reportedPaths.emplace(newest.path, 0);
    } else {
        reported->second = 1;
        status = "FAILED";
    }
    // These point into events held in m_history, which stays unchanged while AddEvent holds the
    // lock.
    const char* hostOne = newest.fields.at(FetchEvent::FIELD_ADDRESS).c_str();
    const char* hostTwo = earlier.fields.at(FetchEvent::FIELD_ADDRESS).c_str();
    // One %s for each of the seven fields, in this order; keep the two in step.
    Diag::AnalyticMessage(Diag::LEVEL_WARNING, kSubsystem, __FILE__, __LINE__, "|pattern=transparentProxy%s%s%s%s%s%s%s")
        << Diag::Field("path", newest.path.c_str()) << Diag::Field("offset", newest.offset) << Diag::Field("size", newest.size)
        << Diag::Field("status", status) << Diag::Field("host_one", hostOne) << Diag::Field("host_two", hostTwo)
        << Diag::Field("fallback", newest.fallback);
    Diag::LogMessage(Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__, "transparent proxy %s: %s %s %s %s")
        << newest.path.c_str() << status << hostOne << hostTwo << newest.fallback;
}

}  // namespace qdl
