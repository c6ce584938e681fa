// KERNEL32 system information: processors and their topology, the computer's name, whether a
// debugger is attached, and the C runtime's argument vectors.
#pragma once

#include "platform/core/win32_types.h"

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF
#define PROCESSOR_INTEL_386 386
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_AMD_X8664 8664

#define MAX_COMPUTERNAME_LENGTH 15

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

typedef enum _LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
    RelationGroup = 4,
    RelationAll = 0xffff
} LOGICAL_PROCESSOR_RELATIONSHIP;

typedef enum _PROCESSOR_CACHE_TYPE {
    CacheUnified,
    CacheInstruction,
    CacheData,
    CacheTrace
} PROCESSOR_CACHE_TYPE;

typedef struct _CACHE_DESCRIPTOR {
    BYTE Level;
    BYTE Associativity;
    WORD LineSize;
    DWORD Size;
    PROCESSOR_CACHE_TYPE Type;
} CACHE_DESCRIPTOR, *PCACHE_DESCRIPTOR;

// 32 bytes on x86-64.
typedef struct _SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
    ULONG_PTR ProcessorMask;
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    union {
        struct {
            BYTE Flags;
        } ProcessorCore;
        struct {
            DWORD NodeNumber;
        } NumaNode;
        CACHE_DESCRIPTOR Cache;
        ULONGLONG Reserved[2];
    };
} SYSTEM_LOGICAL_PROCESSOR_INFORMATION, *PSYSTEM_LOGICAL_PROCESSOR_INFORMATION;

// The machine as the program sees it. The processor count is the host's online processors, or
// the world's setting `processor_count` when present (a test may make it 0).
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
// The same as GetSystemInfo: the program runs natively on x86-64 here.
void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);

// One RelationProcessorCore entry per core and one RelationProcessorPackage entry per package,
// from the host's sysfs CPU topology (processors 0..63). Cache and NUMA entries are not offered.
// FALSE with ERROR_INSUFFICIENT_BUFFER and the needed size in *ReturnedLength when the buffer is
// too small; FALSE with ERROR_CALL_NOT_IMPLEMENTED when the host has no topology to read.
BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION Buffer, PDWORD ReturnedLength);

// The computer's NetBIOS-style name: the world's `computer_name`, else the host name, upper-cased
// and cut to 15 characters. FALSE with ERROR_BUFFER_OVERFLOW and the needed size (with the
// terminator) in *nSize when the buffer is too small; on success *nSize is the length without it.
BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);
BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);

// True when a tracer is attached (TracerPid in /proc/self/status), or when the world's flag
// `debugger_present` says so.
BOOL IsDebuggerPresent(void);

// The C runtime's copies of the program's arguments, as the process received them (UTF-8 bytes).
// __wargv stays null: the runtime here holds the narrow vector.
extern "C" {
extern int __argc;
extern char** __argv;
extern WCHAR** __wargv;
}
