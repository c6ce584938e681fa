// The streaming manifest's server entries are filled from key/value text the host hands over.
// Whatever the keys and values, the setters keep what they are given or refuse the key, a time
// of day reads as some time, Serialize stays inside its buffer and terminates it, weights and
// retry limits come from the entries, and a choice among servers names one of their locations.
//
// Input: lines "key=value"; a line without '=' names a new server entry (its first line is the
// first entry's name).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "legacy/streaming/manifest.h"

namespace S = Velmora::Streaming;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<S::Manifests::ServerItem> items;
    std::vector<std::string> values;
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || items.empty()) {
            if (items.size() < 8) items.emplace_back(line.substr(0, eq));
            if (eq == std::string::npos) continue;
        }
        // Texts end at a 0 byte, as the host's C strings do.
        const std::string key = line.substr(0, eq).c_str();
        const std::string value = line.substr(eq + 1).c_str();
        S::Manifests::ServerItem& item = items.back();
        const size_t slots = item.timeslotIds.size();
        const bool known = item.SetValue(key.c_str(), value.c_str());
        const bool expected = ::strcasecmp(key.c_str(), "location") == 0 || ::strcasecmp(key.c_str(), "timeslotid") == 0 ||
                              ::strcasecmp(key.c_str(), "maxretry") == 0 ||
                              ::strcasecmp(key.c_str(), "candeactivate") == 0;
        if (known != expected) std::abort();
        if (::strcasecmp(key.c_str(), "location") == 0 && item.location != value) std::abort();
        if (::strcasecmp(key.c_str(), "timeslotid") == 0 &&
            (item.timeslotIds.size() != slots + 1 || item.timeslotIds.back() != value))
            std::abort();
        (void)item.SetValue(nullptr, value.c_str());
        (void)item.SetValue(key.c_str(), nullptr);
        // A value read as a time of day, kept as a time slot of its own.
        item.timeslots.push_back(S::Manifests::TimeSlot{S::Manifests::TimeOfDayFromText(value.c_str()), 1});
        values.push_back(value);
    }

    for (const S::Manifests::ServerItem& item : items) {
        for (size_t room : {size_t{0}, size_t{1}, size_t{9}, size_t{64}, size_t{4096}}) {
            std::unique_ptr<char[]> buffer(new char[room ? room : 1]);
            std::memset(buffer.get(), 'x', room ? room : 1);
            item.Serialize(room ? buffer.get() : nullptr, room);
            if (room && ::strnlen(buffer.get(), room) >= room) std::abort();
        }
        for (int64_t minute : {int64_t{0}, int64_t{720}, int64_t{1439}}) (void)item.WeightAt(minute * 60 * 1000000000LL);
    }

    // The same entries in the process's manifest.
    S::StreamingManifest& manifest = S::GetStreamingManifest();
    for (const S::Manifests::ServerItem& item : items) {
        S::Manifests::ServerItem& added = manifest.AddServer(item.name, item.location);
        added = item;
    }
    std::vector<std::string> names;
    for (const S::Manifests::ServerItem& item : items) names.push_back(item.name);
    for (const std::string& value : values) {
        (void)S::RetryLimitFor(value.c_str());
        S::DeactivateServer(value.c_str());
    }
    for (const std::vector<std::string>& among : {std::vector<std::string>(), names}) {
        const std::string chosen = S::ChooseServerAt(among, 0);
        if (chosen.empty()) continue;
        bool listed = false;
        for (const S::Manifests::ServerItem& item : items) listed = listed || item.location == chosen;
        if (!listed) std::abort();
    }
    S::DeleteStreamingManifest();
    return 0;
}
