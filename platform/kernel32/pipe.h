// Named pipes: `\\.\pipe\NAME` is a Unix SOCK_SEQPACKET socket in the simulated world
// (<prefix>/pipes/<name>, the folder mode 0700). Servers create instances with CreateNamedPipeW
// and accept clients with ConnectNamedPipe; clients open the name with CreateFileW and read and
// write with ReadFile / WriteFile.
//
// Message mode keeps Windows' semantics: each WriteFile is one message, whatever its length (a
// message travels as packets of at most 64 KiB, each marked whether the message goes on, so
// neither empty nor megabyte messages depend on the socket buffer); a ReadFile in message mode
// with a buffer shorter than the message returns what fits with ERROR_MORE_DATA and the next
// ReadFile goes on with the rest. In byte mode (a client's mode until SetNamedPipeHandleState)
// a read returns what is there, never ERROR_MORE_DATA.
//
// A client only talks to a server of its own user: CreateFileW checks the peer's credentials
// (SO_PEERCRED) against the token's user id (platform.conf `token_uid`) and refuses another
// user's server with ERROR_ACCESS_DENIED.
//
// Not modelled: instance counts (a connect waits in the socket's backlog instead of failing
// with ERROR_PIPE_BUSY; the fault `CreateFileW = 231` plays a busy pipe), overlapped pipe I/O,
// pipe buffer sizes and default time-outs.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/file.h"

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u

#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_NOWAIT 0x00000001u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

#ifndef SECURITY_SQOS_PRESENT
#define SECURITY_ANONYMOUS 0x00000000u
#define SECURITY_IDENTIFICATION 0x00010000u
#define SECURITY_IMPERSONATION 0x00020000u
#define SECURITY_SQOS_PRESENT 0x00100000u
#endif

// A server instance of the pipe. The first instance of a name in this process binds the socket
// (a stale socket file left by an ended server is replaced); further instances share it. With
// FILE_FLAG_FIRST_PIPE_INSTANCE, a name another live server holds gives ERROR_ACCESS_DENIED.
// INVALID_HANDLE_VALUE with ERROR_INVALID_NAME / ERROR_FILENAME_EXCED_RANGE for a name that does
// not map, ERROR_INVALID_PARAMETER for a name of another form.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);
HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// Waits for a client (blocking; lpOverlapped must be null, else ERROR_NOT_SUPPORTED). FALSE with
// ERROR_PIPE_CONNECTED when the instance is already connected.
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
// Drops the instance's client; the instance can connect the next one.
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);

// TRUE when a server of the name exists (its socket answers); FALSE with ERROR_FILE_NOT_FOUND
// when there is none. The wait never ends early for a free instance: a connect is always taken
// into the server's backlog, so an existing server counts as available at once.
BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);
BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut);

// Sets the read mode (PIPE_READMODE_BYTE or PIPE_READMODE_MESSAGE; a byte-type server instance
// refuses message mode with ERROR_INVALID_PARAMETER). Collection settings are accepted, unused.
BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout);

// The process id of the other end (SO_PEERCRED).
BOOL GetNamedPipeServerProcessId(HANDLE Pipe, ULONG* ServerProcessId);
BOOL GetNamedPipeClientProcessId(HANDLE Pipe, ULONG* ClientProcessId);

// Ends a blocking ReadFile, WriteFile or ConnectNamedPipe on the handle from another thread:
// that call fails with ERROR_OPERATION_ABORTED, and the handle is of no further use but to close.
// lpOverlapped must be null. ERROR_NOT_FOUND when the handle is not a pipe.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
