/*
 * Finds the process behind a local port in the system's IPv4 table of TCP listeners. ReadTable
 * copies the rows out of a buffer that it sizes by asking first, and the lookup narrows them by
 * state, port and address to one owner. Failure and ambiguity both end as 0.
 */
#include "agent/agent_peer.h"

#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <vector>

namespace Agent {

namespace {

constexpr ULONG kFamilyIpv4 = 2;
constexpr DWORD kLoopback = 0x0100007F;  // 127.0.0.1 as the table keeps it (network order)
constexpr DWORD kAnyAddress = 0;
// The table may grow between the size query and the read.
constexpr int kTableReads = 4;

// Swaps the two bytes into the table's network order: port 80 is 0x0050 and becomes 0x5000.
DWORD TablePort(uint16_t port) { return static_cast<DWORD>(((port & 0xFF) << 8) | (port >> 8)); }

bool ReadTable(TCP_TABLE_CLASS kind, std::vector<MIB_TCPROW_OWNER_PID>& rows) {
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    // The first pass has no buffer and only learns the size, which leaves three passes for a table
    // that keeps growing.
    for (int read = 0; read < kTableReads; ++read) {
        const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, kFamilyIpv4, kind, 0);
        if (result == ERROR_INSUFFICIENT_BUFFER) {
            buffer.assign(size, 0);
            continue;
        }
        if (result != NO_ERROR || buffer.size() < sizeof(DWORD)) return false;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        const size_t room = (buffer.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
        // The row count is held against the space really in the buffer before any row is copied.
        if (table->dwNumEntries > room) return false;
        rows.assign(table->table, table->table + table->dwNumEntries);
        return true;
    }
    return false;
}

}  // namespace

uint32_t LoopbackListenerOwner(uint16_t port) {
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    if (!ReadTable(TCP_TABLE_OWNER_PID_LISTENER, rows)) return 0;
    uint32_t owner = 0;
    for (const MIB_TCPROW_OWNER_PID& row : rows) {
        if (row.dwState != MIB_TCP_STATE_LISTEN || (row.dwLocalPort & 0xFFFF) != TablePort(port)) continue;
        if (row.dwLocalAddr != kLoopback && row.dwLocalAddr != kAnyAddress) continue;
        // One process listening on both addresses is still one owner; two different ones give 0.
        if (row.dwOwningPid == 0 || (owner != 0 && owner != row.dwOwningPid)) return 0;
        owner = row.dwOwningPid;
    }
    return owner;
}

}  // namespace Agent
