// The legacy tests' view of the fixture generator's output (tools/archive_fixtures, written into
// <build>/fixtures/legacy): its manifest of records and the files they name.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "legacy/file_api_internal.h"
#include "legacy/tarvex_api.h"
#include "platform/core/world.h"

namespace legacy_test {

// The program's retry pauses (its Sleeps) last 1 ms each in the test's world from now on, until
// RestorePauses or the world's end. A world's start resets its settings: call it after that.
inline void ShortenPauses() { platform::world::Set("kernel32.sleep_percent", "0"); }
inline void RestorePauses() { platform::world::Set("kernel32.sleep_percent", ""); }

// For a fixture's lifetime: archive reads fetch no extra bytes and retry without pausing. A
// member declared after the fixture's world.
struct QuickReads {
    QuickReads() {
        ZFileGetGlobalOptions()->noExtraRead = 1;
        ShortenPauses();
    }
    ~QuickReads() {
        RestorePauses();
        ZFileGetGlobalOptions()->noExtraRead = 0;
    }
    QuickReads(const QuickReads&) = delete;
    QuickReads& operator=(const QuickReads&) = delete;
};

// The newest entry of the calling thread's error record: its code and message (all ones and
// empty when there is none).
struct LastError {
    uint32_t code;
    std::string message;
};
inline LastError Last() {
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    if (!record || !record->chain) return {~0u, ""};
    return {record->chain->code, record->chain->message};
}
// Whether some entry of the record has the message exactly.
inline bool ChainHolds(const std::string& message) {
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    for (const Velmora::Debug::ErrorInfo* e = record ? record->chain : nullptr; e; e = e->older) {
        if (message == e->message) return true;
    }
    return false;
}

inline std::string FixtureDir() {
    const char* build = std::getenv("THALGRIM_BUILD_DIR");
    return std::string(build ? build : ".") + "/fixtures/legacy";
}

// The fixture's path as the library takes it (the Z: form of its native path).
inline std::string FixturePath(const std::string& relative) {
    return "Z:" + std::filesystem::absolute(FixtureDir() + "/" + relative).lexically_normal().string();
}

inline std::vector<uint8_t> ReadFixture(const std::string& relative) {
    std::ifstream in(FixtureDir() + "/" + relative, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using Record = std::map<std::string, std::string>;

// Every record of one kind ("sectors", "dcl", "patches", "archives", "hashes", "ciphers").
inline std::vector<Record> Manifest(const std::string& kind) {
    std::ifstream in(FixtureDir() + "/manifest.txt");
    std::vector<Record> records;
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string field;
        std::getline(fields, field, '\t');
        if (field != kind) continue;
        Record record;
        while (std::getline(fields, field, '\t')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos) record[field.substr(0, eq)] = field.substr(eq + 1);
        }
        records.push_back(record);
    }
    return records;
}

inline std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) items.push_back(item);
    return items;
}

inline uint64_t Number(const Record& record, const std::string& key) {
    auto it = record.find(key);
    return it == record.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 0);
}

// The record of the fixture file `relative` among the records of a kind; empty when absent.
inline Record FixtureRecord(const std::string& kind, const std::string& relative) {
    for (const Record& record : Manifest(kind)) {
        if (record.count("file") && record.at("file") == relative) return record;
    }
    return {};
}

}  // namespace legacy_test
