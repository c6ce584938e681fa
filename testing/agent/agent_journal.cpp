/*
 * Writes a journal of start events and requests to a file and reads it back. Each record is a line
 * with "@" and the number of fields, then that many key and value pairs with their lengths in
 * front, so a value may hold colons, line ends or binary data. SerializeJournalEntry and
 * ReadJournal must agree on the key names, and Field and Take on the layout of a pair.
 */
#include "testing/agent/agent_journal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/md5.h"
#include "testing/agent/agent_scenario.h"

namespace thalgrim::agent_stand_in {

namespace {

// Folds only the letters A to Z, whatever the locale; other bytes must match exactly.
bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The key "kind" with the value "start" becomes "4:kind5:start" and a line end.
void Field(std::string& out, const std::string& key, const std::string& value) {
    out += std::to_string(key.size()) + ":" + key + std::to_string(value.size()) + ":" + value + "\n";
}

// One length-prefixed text at `at`; false when the text is cut short.
bool Take(const std::string& text, size_t& at, std::string& out) {
    const size_t colon = text.find(':', at);
    // An empty length is refused, and so is one over 20 digits, the most that a 64-bit number
    // needs.
    if (colon == std::string::npos || colon == at || colon - at > 20) return false;
    for (size_t i = at; i < colon; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    const size_t length = std::strtoull(text.substr(at, colon - at).c_str(), nullptr, 10);
    // Compared with what is left rather than by adding to the position, so a huge length cannot
    // wrap around and pass.
    if (length > text.size() - colon - 1) return false;
    out = text.substr(colon + 1, length);
    // The position moves only when the whole text was there.
    at = colon + 1 + length;
    return true;
}

}  // namespace

// Counts from the steady clock's own starting point, not from a calendar date, so only differences
// between two values mean something.
uint64_t MonotonicMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string ReadWholeFile(const std::string& path) {
    std::string text;
    // Binary mode matters: translated line ends would no longer fit the lengths in a journal. A
    // file that cannot be opened gives the same empty text as an empty one.
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
        std::fclose(in);
    }
    return text;
}

std::string Md5Hex(const std::string& data) {
    uint8_t digest[16];
    Velmora::Hash::MD5(digest, data.data(), static_cast<uint32_t>(data.size()));
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : digest) {
        // The high half comes first: the byte 0x9f gives "9f".
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

// The first match wins when a name occurs twice. A missing header and an empty one both give an
// empty text; HasHeader tells them apart.
std::string JournalEntry::Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (EqualNoCase(key, name)) return value;
    return std::string();
}

bool JournalEntry::HasHeader(const std::string& name) const {
    for (const auto& header : headers)
        if (EqualNoCase(header.first, name)) return true;
    return false;
}

std::string SerializeJournalEntry(const JournalEntry& entry) {
    // Collected apart from the result, because the count that goes in front is known only at the
    // end.
    std::string fields;
    size_t count = 0;
    const auto add = [&](const std::string& key, const std::string& value) {
        Field(fields, key, value);
        ++count;
    };
    add("kind", entry.kind);
    // A time of 0 means unset and is replaced by the current one.
    add("time", std::to_string(entry.timeMs != 0 ? entry.timeMs : MonotonicMs()));
    if (entry.kind == "start") {
        add("pid", std::to_string(entry.pid));
        for (const std::string& argument : entry.arguments) add("arg", argument);
    } else {
        add("transport", entry.transport);
        add("pipe", entry.pipeName);
        add("method", entry.method);
        add("path", entry.path);
        // Each name goes directly before its value, since the reader holds one pending name and
        // pairs it with the next value.
        for (const auto& [name, value] : entry.headers) {
            add("header.name", name);
            add("header.value", value);
        }
        add("body", entry.body);
        add("raw", entry.raw);
        add("reply.status", std::to_string(entry.replyStatus));
        add("reply.size", std::to_string(entry.replySize));
        add("reply.md5", entry.replyMd5);
    }
    return "@" + std::to_string(count) + "\n" + fields;
}

std::vector<JournalEntry> ReadJournal(const std::string& pathIn) {
    const std::string text = ReadWholeFile(pathIn.empty() ? JournalPath() : pathIn);
    std::vector<JournalEntry> journal;
    size_t at = 0;
    while (at < text.size() && text[at] == '@') {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const size_t count = std::strtoull(text.substr(at + 1, end - at - 1).c_str(), nullptr, 10);
        at = end + 1;
        JournalEntry entry;
        bool whole = true;
        std::string pendingHeader;
        for (size_t i = 0; i < count && whole; ++i) {
            std::string key, value;
            // The line end after each pair is checked too, so a wrong length is noticed here
            // instead of shifting the fields that follow.
            whole = Take(text, at, key) && Take(text, at, value) && at < text.size() && text[at] == '\n';
            if (!whole) break;
            ++at;
            // A key that matches none of these is passed over, and its record is still kept.
            if (key == "kind") entry.kind = value;
            else if (key == "time") entry.timeMs = std::strtoull(value.c_str(), nullptr, 10);
            else if (key == "pid") entry.pid = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
            else if (key == "arg") entry.arguments.push_back(value);
            else if (key == "transport") entry.transport = value;
            else if (key == "pipe") entry.pipeName = value;
            else if (key == "method") entry.method = value;
            else if (key == "path") entry.path = value;
            else if (key == "header.name") pendingHeader = value;
            else if (key == "header.value") entry.headers.emplace_back(pendingHeader, value);
            else if (key == "body") entry.body = value;
            else if (key == "raw") entry.raw = value;
            else if (key == "reply.status") entry.replyStatus = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
            else if (key == "reply.size") entry.replySize = std::strtoull(value.c_str(), nullptr, 10);
            else if (key == "reply.md5") entry.replyMd5 = value;
        }
        // Drops the damaged record and stops, so a file cut off in its third record still gives
        // the first two.
        if (!whole) break;
        journal.push_back(std::move(entry));
    }
    return journal;
}

void AppendJournalEntry(const JournalEntry& entry, const std::string& pathIn) {
    // One lock for all journal paths; it orders the threads of this process only.
    static std::mutex lock;
    const std::string record = SerializeJournalEntry(entry);
    std::lock_guard<std::mutex> guard(lock);
    if (FILE* out = std::fopen((pathIn.empty() ? JournalPath() : pathIn).c_str(), "ab")) {
        std::fwrite(record.data(), 1, record.size(), out);  // one write: records of parallel copies stay whole
        std::fclose(out);
    }
}

// Keeps the order of the journal and leaves out the "start" records.
std::vector<JournalEntry> JournalRequests(const std::vector<JournalEntry>& journal) {
    std::vector<JournalEntry> requests;
    for (const JournalEntry& entry : journal)
        if (entry.kind == "request") requests.push_back(entry);
    return requests;
}

}  // namespace thalgrim::agent_stand_in
