/*
 * Builds the IPv4 TCP table from the host's /proc file system. A call turns /proc/net/tcp into
 * rows, each kept with its socket's inode, and works out the bytes needed. If the caller's buffer
 * holds them, it searches the processes' descriptor links for those inodes to learn the owners,
 * sorts if asked and copies the rows out. The inode is the one link between the two sources and is
 * not passed to the caller. No state is kept between calls, so the table can change size from a
 * sizing call to the next.
 */
#include "platform/iphlpapi/iphlpapi.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/kernel32.h"
#include "platform/kernel32/module.h"

namespace {

constexpr ULONG kAfInet = 2;
constexpr int kHostListen = 10;

// A table row together with the inode that FindOwners needs to match it to a process.
struct Row {
    MIB_TCPROW_OWNER_PID row;
    unsigned long inode;
};

// The host's states (include/net/tcp_states.h order) as the table names them.
DWORD TableState(int host) {
    switch (host) {
        case 1: return MIB_TCP_STATE_ESTAB;
        case 2: return MIB_TCP_STATE_SYN_SENT;
        case 3: return MIB_TCP_STATE_SYN_RCVD;
        case 4: return MIB_TCP_STATE_FIN_WAIT1;
        case 5: return MIB_TCP_STATE_FIN_WAIT2;
        case 6: return MIB_TCP_STATE_TIME_WAIT;
        case 8: return MIB_TCP_STATE_CLOSE_WAIT;
        case 9: return MIB_TCP_STATE_LAST_ACK;
        case kHostListen: return MIB_TCP_STATE_LISTEN;
        case 11: return MIB_TCP_STATE_CLOSING;
        // 7, the host's closed state, has no case of its own and lands here with the unknown
        // numbers.
        default: return MIB_TCP_STATE_CLOSED;
    }
}

// Swaps the two low bytes and leaves the upper half zero: port 80 (0x0050) becomes 0x5000.
DWORD NetworkPort(unsigned port) { return static_cast<DWORD>(((port & 0xFF) << 8) | ((port >> 8) & 0xFF)); }

// The host's table prints each address as the hexadecimal of its 32-bit value in memory, which
// is already the network-order value the table keeps; ports are printed in host order.
std::vector<Row> ReadRows(bool listeners, bool connections) {
    std::vector<Row> rows;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
        unsigned long inode = 0;
        unsigned long long ignored = 0;
        unsigned uid = 0;
        int slot = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%llX %*X %u %*d %lu", &slot, &local, &localPort, &remote,
                        &remotePort, &state, &ignored, &uid, &inode) != 9) {
            // Nine fields must convert, the starred ones not counted; a line that gives fewer is
            // skipped rather than half filled.
            continue;
        }
        const bool listening = static_cast<int>(state) == kHostListen;
        if (listening ? !listeners : !connections) continue;
        Row row{};
        row.row.dwState = TableState(static_cast<int>(state));
        row.row.dwLocalAddr = local;
        row.row.dwLocalPort = NetworkPort(localPort);
        // A listener has no peer, so its remote address and port are set to 0 whatever the line
        // holds.
        row.row.dwRemoteAddr = listening ? 0 : remote;
        row.row.dwRemotePort = listening ? 0 : NetworkPort(remotePort);
        row.inode = inode;
        rows.push_back(row);
    }
    return rows;
}

// Fills each row's owner from the processes' descriptors; a socket nobody visible holds keeps 0.
void FindOwners(std::vector<Row>& rows) {
    std::map<unsigned long, std::vector<size_t>> wanted;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Inode 0 names no socket to look for, so such a row keeps owner 0. An inode maps to a
        // list of row indexes, so rows that share one are all filled.
        if (rows[i].inode != 0) wanted[rows[i].inode].push_back(i);
    }
    if (wanted.empty()) return;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    // Counts inodes still without an owner, not rows; both loops stop as soon as it reaches 0.
    size_t left = wanted.size();
    while (left > 0) {
        const dirent* process = ::readdir(proc);
        if (process == nullptr) break;
        char* end = nullptr;
        const unsigned long pid = std::strtoul(process->d_name, &end, 10);
        // Only names made wholly of digits are processes; "self" gives 0 and is passed over.
        if (pid == 0 || *end != '\0') continue;
        const std::string fdFolder = std::string("/proc/") + process->d_name + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        if (fds == nullptr) continue;  // gone, or another user's
        while (left > 0) {
            const dirent* fd = ::readdir(fds);
            if (fd == nullptr) break;
            if (fd->d_name[0] == '.') continue;
            char target[64];
            // readlink writes no terminator, so one byte of the buffer is held back for it.
            const ssize_t length = ::readlink((fdFolder + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            target[length] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
            const auto found = wanted.find(inode);
            if (found == wanted.end()) continue;
            for (size_t index : found->second) rows[index].row.dwOwningPid = static_cast<DWORD>(pid);
            // The first process found holding a socket stays its owner: with the inode gone, a
            // later one that shares the descriptor changes nothing.
            wanted.erase(found);
            --left;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
}

// Network-order values compared as the numbers they stand for.
DWORD HostOrder32(DWORD value) { return __builtin_bswap32(value); }

}  // namespace

DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf, TCP_TABLE_CLASS TableClass, ULONG) {
    if (PLATFORM_FAULT("GetExtendedTcpTable")) return GetLastError();
    if (pdwSize == nullptr || ulAf != kAfInet) return ERROR_INVALID_PARAMETER;
    bool listeners = false, connections = false;
    switch (TableClass) {
        case TCP_TABLE_OWNER_PID_LISTENER: listeners = true; break;
        case TCP_TABLE_OWNER_PID_CONNECTIONS: connections = true; break;
        case TCP_TABLE_OWNER_PID_ALL: listeners = connections = true; break;
        default: return ERROR_NOT_SUPPORTED;
    }
    std::vector<Row> rows = ReadRows(listeners, connections);
    const size_t needed = offsetof(MIB_TCPTABLE_OWNER_PID, table) + rows.size() * sizeof(MIB_TCPROW_OWNER_PID);
    // Sizing ends here, before the costly walk through the processes. For 3 rows of 24 bytes, 4 +
    // 72 = 76 bytes are needed and 76 + 384 = 460 are reported. When the call succeeds, *pdwSize
    // stays as the caller set it.
    if (pTcpTable == nullptr || *pdwSize < needed) {
        // Room for a few more rows: the table may grow before the caller asks again.
        *pdwSize = static_cast<DWORD>(needed + 16 * sizeof(MIB_TCPROW_OWNER_PID));
        return ERROR_INSUFFICIENT_BUFFER;
    }
    FindOwners(rows);
    if (bOrder) {
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            const auto key = [](const MIB_TCPROW_OWNER_PID& r) {
                // The port sits in the low 16 bits, so it moves to the upper half before the
                // 32-bit swap: 0x5000 becomes 0x50000000, then 80.
                return std::make_tuple(HostOrder32(r.dwLocalAddr), HostOrder32(r.dwLocalPort << 16), HostOrder32(r.dwRemoteAddr),
                                       HostOrder32(r.dwRemotePort << 16));
            };
            return key(a.row) < key(b.row);
        });
    }
    auto* table = static_cast<MIB_TCPTABLE_OWNER_PID*>(pTcpTable);
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    // Rows run on past the declared one-element array; the size check above made room for them,
    // and dwNumEntries tells the caller where they end.
    for (size_t i = 0; i < rows.size(); ++i) std::memcpy(&table->table[i], &rows[i].row, sizeof rows[i].row);
    return NO_ERROR;
}

PLATFORM_EXPORT("iphlpapi.dll", GetExtendedTcpTable);
