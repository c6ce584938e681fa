// The agent stand-in's journal: one record per start and per request received, appended to a
// file of the world (platform.conf `agent.journal`, default <prefix>/agent-journal.log) so that
// tests and agentcli read what the client sent, byte for byte.
//
// A record is "@<field count>\n" and then per field "<key length>:<key><value length>:<value>\n";
// every field is byte-exact (values may hold 0 bytes and line breaks).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace thalgrim::agent_stand_in {

struct JournalEntry {
    std::string kind;  // "start" or "request"
    uint64_t timeMs = 0;  // when it was recorded, on the machine's monotonic clock
    // start
    uint32_t pid = 0;
    std::vector<std::string> arguments;  // argv without argv[0]
    // request
    std::string transport;  // "http" or "pipe"
    std::string pipeName;   // pipe: the name the request came in on
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::string raw;  // pipe: the whole request message
    int32_t replyStatus = 0;
    uint64_t replySize = 0;
    std::string replyMd5;  // hex MD5 of the reply body sent; empty when none was sent

    // The first header of that name (any case); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

std::string SerializeJournalEntry(const JournalEntry& entry);
// Every whole record of the file, oldest first; empty when there is none.
std::vector<JournalEntry> ReadJournal(const std::string& path = std::string());
// Appends one record in one write.
void AppendJournalEntry(const JournalEntry& entry, const std::string& path = std::string());

// The whole file (native path); empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Lower-case hex MD5 of bytes, as the journal keeps reply digests.
std::string Md5Hex(const std::string& data);

// Milliseconds of the machine's monotonic clock (the journal's times; every process reads the
// same clock).
uint64_t MonotonicMs();

// Only the request records.
std::vector<JournalEntry> JournalRequests(const std::vector<JournalEntry>& journal);

}  // namespace thalgrim::agent_stand_in
