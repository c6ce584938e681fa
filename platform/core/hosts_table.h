// The world's table of host names: there is no DNS here. Names resolve through the file
// `$PLATFORM_PREFIX/hosts` (platform.conf `net.hosts_file` names another), in hosts(5) form:
// "127.0.0.2 patch.example cdn.example", `#` comments. Only loopback addresses (127.0.0.0/8,
// ::1) are taken. "localhost" is always 127.0.0.1. With `net.dns = 1` names outside the table go
// to the host's resolver and any address may be reached (never in tests).
#pragma once

#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace platform::net {

// Every (name, address) of the table, read afresh (the file is small).
std::vector<std::pair<std::string, std::string>> HostsTable();
// The (name, address) pairs of hosts text, names in lower case: a line's first word must be an
// address literal, loopback unless anyAddress; the words after it are its names.
std::vector<std::pair<std::string, std::string>> ParseHostsTable(std::istream& text, bool anyAddress);
// The address of a name (case-insensitive; an IP literal is its own address); false when the
// name is unknown.
bool ResolveName(const std::string& name, std::string& address);
// Every address of a name in the table's order (a name listed on several lines has several); an
// IP literal is its own one address, and "localhost" is 127.0.0.1 when the table does not list
// it. Empty when the name is unknown.
std::vector<std::string> ResolveAll(const std::string& name);
bool DnsAllowed();
bool IsLoopbackAddress(const std::string& address);
// True for a dotted IPv4 or an IPv6 literal (brackets allowed).
bool IsAddressLiteral(const std::string& name);

}  // namespace platform::net
