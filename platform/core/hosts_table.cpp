/*
 * Resolves host names from a hosts file, without contacting a DNS server itself. ResolveName takes
 * the first result of ResolveAll, which answers address literals directly and otherwise searches
 * the table. The file is parsed again on each such lookup, so an edit counts from the next one.
 * Names are lowered on both sides before they are compared, and the net.dns setting lifts the
 * loopback-only filter on table lines.
 */
#include "platform/core/hosts_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/core/world.h"

namespace platform::net {

namespace {

std::string Lower(std::string s) {
    // The cast to unsigned char is needed: tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Unbracket(const std::string& name) {
    // Only a matching pair is removed. The size check also keeps front() and back() away from an
    // empty string.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') return name.substr(1, name.size() - 2);
    return name;
}

// The address functions read text up to its first 0 byte: text with one inside is another
// text than the one they would have checked, and is no address.
bool HasZeroByte(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

bool IsAddressLiteral(const std::string& name) {
    // 16 bytes hold an IPv6 address; an IPv4 one fills the first 4.
    unsigned char buffer[16];
    const std::string bare = Unbracket(name);
    if (HasZeroByte(bare)) return false;
    return inet_pton(AF_INET, bare.c_str(), buffer) == 1 || inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

bool IsLoopbackAddress(const std::string& address) {
    unsigned char buffer[16];
    const std::string bare = Unbracket(address);
    if (HasZeroByte(bare)) return false;
    if (inet_pton(AF_INET, bare.c_str(), buffer) == 1) return buffer[0] == 127;
    if (inet_pton(AF_INET6, bare.c_str(), buffer) == 1) {
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::equal(buffer, buffer + 16, loopback);
    }
    return false;
}

bool DnsAllowed() { return world::Flag("net.dns", false); }

std::vector<std::pair<std::string, std::string>> ParseHostsTable(std::istream& text, bool anyAddress) {
    std::vector<std::pair<std::string, std::string>> table;
    std::string line;
    while (std::getline(text, line)) {
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, name;
        // Blank and comment-only lines fail the extraction. Splitting at white space also drops
        // tabs and the '\r' of CRLF files.
        if (!(words >> address) || !IsAddressLiteral(address)) continue;
        if (!anyAddress && !IsLoopbackAddress(address)) continue;
        while (words >> name) table.emplace_back(Lower(name), address);
    }
    return table;
}

std::vector<std::pair<std::string, std::string>> HostsTable() {
    // If the file cannot be opened, the stream yields no lines and the table is empty.
    std::ifstream in(world::Value("net.hosts_file", world::Prefix() + "/hosts"));
    return ParseHostsTable(in, DnsAllowed());
}

std::vector<std::string> ResolveAll(const std::string& name) {
    // A literal skips the table and its loopback filter; only brackets are removed, so "[::1]"
    // gives "::1".
    if (IsAddressLiteral(name)) return {Unbracket(name)};
    const std::string wanted = Lower(name);
    std::vector<std::string> addresses;
    for (const auto& [known, at] : HostsTable()) {
        if (known == wanted) addresses.push_back(at);
    }
    // Only a fallback: a table line for localhost takes precedence.
    if (addresses.empty() && wanted == "localhost") addresses.push_back("127.0.0.1");
    return addresses;
}

bool ResolveName(const std::string& name, std::string& address) {
    const std::vector<std::string> addresses = ResolveAll(name);
    // On failure the caller's `address` is left unchanged.
    if (addresses.empty()) return false;
    address = addresses.front();
    return true;
}

}  // namespace platform::net
