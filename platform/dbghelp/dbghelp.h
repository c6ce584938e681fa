// DBGHELP: the symbol handler and stack walker the crash machinery loads at run time
// (GetProcAddress on "dbghelp.dll"). Modules are the process's loaded ELF objects
// (platform/dbghelp/loaded_modules.h); symbols come from their ELF symbol tables; stacks are
// walked along the frame-pointer chain (the tree is built with frame pointers); source lines come
// from the modules' DWARF line tables (platform/dbghelp/source_lines.h). There are no program
// databases; MiniDumpWriteDump writes the minidumps of a Linux x86-64 process (with the Linux
// streams), as crash services and debuggers read them. Extension: platform::dbghelp::ReadElfImage
// (platform/dbghelp/elf_image.h), the crash-safe reader of a loaded image's segments and build id.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/dbghelp/elf_image.h"
#include "platform/kernel32/exception_filter.h"

typedef DWORD64* PDWORD64;

#define IMAGE_FILE_MACHINE_I386 0x014Cu
#define IMAGE_FILE_MACHINE_AMD64 0x8664u

#define SYMOPT_CASE_INSENSITIVE 0x00000001u
#define SYMOPT_UNDNAME 0x00000002u
#define SYMOPT_DEFERRED_LOADS 0x00000004u
#define SYMOPT_NO_CPP 0x00000008u
#define SYMOPT_LOAD_LINES 0x00000010u
#define SYMOPT_FAIL_CRITICAL_ERRORS 0x00000200u

typedef enum { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat } ADDRESS_MODE;

typedef struct _tagADDRESS64 {
    DWORD64 Offset;
    WORD Segment;
    ADDRESS_MODE Mode;
} ADDRESS64, *LPADDRESS64;

typedef struct _KDHELP64 {
    DWORD64 Thread;
    DWORD ThCallbackStack;
    DWORD ThCallbackBStore;
    DWORD NextCallback;
    DWORD FramePointer;
    DWORD64 KiCallUserMode;
    DWORD64 KeUserCallbackDispatcher;
    DWORD64 SystemRangeStart;
    DWORD64 KiUserExceptionDispatcher;
    DWORD64 StackBase;
    DWORD64 StackLimit;
    DWORD64 Reserved[5];
} KDHELP64, *PKDHELP64;

typedef struct _tagSTACKFRAME64 {
    ADDRESS64 AddrPC;      // this frame's instruction
    ADDRESS64 AddrReturn;  // where it returns to
    ADDRESS64 AddrFrame;   // its frame pointer
    ADDRESS64 AddrStack;   // its stack pointer
    ADDRESS64 AddrBStore;
    PVOID FuncTableEntry;
    DWORD64 Params[4];  // the four words above the return address
    BOOL Far;
    BOOL Virtual;
    DWORD64 Reserved[3];  // the walker's own state: zero before the first call
    KDHELP64 KdHelp;
} STACKFRAME64, *LPSTACKFRAME64;

typedef BOOL (*PREAD_PROCESS_MEMORY_ROUTINE64)(HANDLE hProcess, DWORD64 qwBaseAddress, PVOID lpBuffer, DWORD nSize,
                                               LPDWORD lpNumberOfBytesRead);
typedef PVOID (*PFUNCTION_TABLE_ACCESS_ROUTINE64)(HANDLE ahProcess, DWORD64 AddrBase);
typedef DWORD64 (*PGET_MODULE_BASE_ROUTINE64)(HANDLE hProcess, DWORD64 Address);
typedef DWORD64 (*PTRANSLATE_ADDRESS_ROUTINE64)(HANDLE hProcess, HANDLE hThread, LPADDRESS64 lpaddr);

typedef enum { SymNone = 0, SymCoff, SymCv, SymPdb, SymExport, SymDeferred, SymSym, SymDia, SymVirtual } SYM_TYPE;

typedef struct _IMAGEHLP_MODULE64 {
    DWORD SizeOfStruct;
    DWORD64 BaseOfImage;
    DWORD ImageSize;
    DWORD TimeDateStamp;
    DWORD CheckSum;
    DWORD NumSyms;
    SYM_TYPE SymType;
    CHAR ModuleName[32];        // file name without its extension
    CHAR ImageName[256];        // the native path
    CHAR LoadedImageName[256];
    CHAR LoadedPdbName[256];    // the image itself: its symbols are in it
    DWORD CVSig;                // 'RSDS' when the image has a build id
    CHAR CVData[MAX_PATH * 3];
    DWORD PdbSig;
    GUID PdbSig70;  // the first 16 bytes of the build id
    DWORD PdbAge;
    BOOL PdbUnmatched;
    BOOL DbgUnmatched;
    BOOL LineNumbers;
    BOOL GlobalSymbols;
    BOOL TypeInfo;
    BOOL SourceIndexed;
    BOOL Publics;
    DWORD MachineType;
    DWORD Reserved;
} IMAGEHLP_MODULE64, *PIMAGEHLP_MODULE64;

typedef struct _IMAGEHLP_SYMBOL64 {
    DWORD SizeOfStruct;
    DWORD64 Address;
    DWORD Size;
    DWORD Flags;
    DWORD MaxNameLength;  // room in Name, without the terminator
    CHAR Name[1];
} IMAGEHLP_SYMBOL64, *PIMAGEHLP_SYMBOL64;

typedef struct _IMAGEHLP_LINE64 {
    DWORD SizeOfStruct;
    PVOID Key;
    DWORD LineNumber;
    CHAR* FileName;
    DWORD64 Address;
} IMAGEHLP_LINE64, *PIMAGEHLP_LINE64;

typedef struct _SYMBOL_INFO {
    ULONG SizeOfStruct;  // of the structure without the name's room
    ULONG TypeIndex;
    ULONG64 Reserved[2];
    ULONG Index;
    ULONG Size;
    ULONG64 ModBase;
    ULONG Flags;
    ULONG64 Value;
    ULONG64 Address;
    ULONG Register;
    ULONG Scope;
    ULONG Tag;
    ULONG NameLen;     // the name's length, without the terminator (even when cut)
    ULONG MaxNameLen;  // room in Name, with the terminator
    CHAR Name[1];
} SYMBOL_INFO, *PSYMBOL_INFO;

#define SymTagFunction 5

typedef BOOL (*PSYM_ENUMMODULES_CALLBACK64)(LPCSTR ModuleName, DWORD64 BaseOfDll, PVOID UserContext);
typedef BOOL (*PSYM_ENUMSYMBOLS_CALLBACK64)(LPCSTR SymbolName, DWORD64 SymbolAddress, ULONG SymbolSize, PVOID UserContext);

// hProcess is GetCurrentProcess() (another process: FALSE, ERROR_INVALID_HANDLE). The search path
// is kept and not used: symbols are read from the images themselves.
BOOL SymInitialize(HANDLE hProcess, LPCSTR UserSearchPath, BOOL fInvadeProcess);
BOOL SymCleanup(HANDLE hProcess);
DWORD SymGetOptions(void);
DWORD SymSetOptions(DWORD SymOptions);

// One step of the frame-pointer walk (IMAGE_FILE_MACHINE_AMD64; IMAGE_FILE_MACHINE_I386 is taken as
// the host's image type). The first call starts from AddrPC/AddrFrame/AddrStack, or from the
// context record's Rip/Rbp/Rsp where those are 0, and reports that frame; each later call moves to
// the caller. FALSE when the chain ends: a return address of 0, or a next frame pointer that is
// not readable or not above the current one. Memory is read through ReadMemoryRoutine when given.
BOOL StackWalk64(DWORD MachineType, HANDLE hProcess, HANDLE hThread, LPSTACKFRAME64 StackFrame, PVOID ContextRecord,
                 PREAD_PROCESS_MEMORY_ROUTINE64 ReadMemoryRoutine,
                 PFUNCTION_TABLE_ACCESS_ROUTINE64 FunctionTableAccessRoutine,
                 PGET_MODULE_BASE_ROUTINE64 GetModuleBaseRoutine, PTRANSLATE_ADDRESS_ROUTINE64 TranslateAddress);
// There are no function tables to give (frames are found by their frame pointers): always NULL.
PVOID SymFunctionTableAccess64(HANDLE hProcess, DWORD64 AddrBase);
// The load address of the module holding the address; 0 when none does.
DWORD64 SymGetModuleBase64(HANDLE hProcess, DWORD64 qwAddr);
// FALSE with ERROR_MOD_NOT_FOUND when no module holds the address; ERROR_INVALID_PARAMETER for a
// SizeOfStruct smaller than the structure.
BOOL SymGetModuleInfo64(HANDLE hProcess, DWORD64 qwAddr, PIMAGEHLP_MODULE64 ModuleInfo);
// The function whose code holds the address (its start at or below it, the address before its
// end; a symbol without a size reaches to the next function of its section), with local
// functions and those of anonymous namespaces, and the distance into it; FALSE with
// ERROR_MOD_NOT_FOUND (no module) or ERROR_INVALID_ADDRESS (no symbol). A caller that looks up a
// return address gives the address before it (the call), as a stack walk presents its frames:
// the return address of a call that never returns may already lie past the caller's end.
BOOL SymGetSymFromAddr64(HANDLE hProcess, DWORD64 qwAddr, PDWORD64 pdwDisplacement, PIMAGEHLP_SYMBOL64 Symbol);
// The same lookup into a SYMBOL_INFO (SizeOfStruct the structure's size, MaxNameLen the room for
// the name with its terminator): Address, Size, ModBase, Tag SymTagFunction, NameLen, Name.
BOOL SymFromAddr(HANDLE hProcess, DWORD64 Address, PDWORD64 Displacement, PSYMBOL_INFO Symbol);
// The source file and line of the address from the module's DWARF line tables, when the options
// include SYMOPT_LOAD_LINES: Line64->FileName points into a buffer of the calling thread that the
// next call overwrites, Address is the line's first instruction, *pdwDisplacement the distance
// from it. FALSE with ERROR_INVALID_PARAMETER (no Line64, or SizeOfStruct too small),
// ERROR_MOD_NOT_FOUND (no module holds the address) or ERROR_INVALID_ADDRESS (no line: lines not
// asked for, no line table, or none for the address).
BOOL SymGetLineFromAddr64(HANDLE hProcess, DWORD64 qwAddr, PDWORD pdwDisplacement, PIMAGEHLP_LINE64 Line64);
BOOL SymEnumerateModules64(HANDLE hProcess, PSYM_ENUMMODULES_CALLBACK64 EnumModulesCallback, PVOID UserContext);
// The module's function symbols; FALSE with ERROR_MOD_NOT_FOUND when BaseOfDll is no module's.
BOOL SymEnumerateSymbols64(HANDLE hProcess, DWORD64 BaseOfDll, PSYM_ENUMSYMBOLS_CALLBACK64 EnumSymbolsCallback,
                           PVOID UserContext);

// ---- minidumps ----
typedef enum {
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
    MiniDumpFilterMemory = 0x00000008,
    MiniDumpScanMemory = 0x00000010,
    MiniDumpWithUnloadedModules = 0x00000020,
    MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
} MINIDUMP_TYPE;

// The writer's parameters keep their public 4-byte packing.
#pragma pack(push, 4)
typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;

typedef struct _MINIDUMP_USER_STREAM {
    ULONG Type;
    ULONG BufferSize;
    PVOID Buffer;
} MINIDUMP_USER_STREAM, *PMINIDUMP_USER_STREAM;

typedef struct _MINIDUMP_USER_STREAM_INFORMATION {
    ULONG UserStreamCount;
    PMINIDUMP_USER_STREAM UserStreamArray;
} MINIDUMP_USER_STREAM_INFORMATION, *PMINIDUMP_USER_STREAM_INFORMATION;

typedef struct _MINIDUMP_CALLBACK_INFORMATION {
    PVOID CallbackRoutine;
    PVOID CallbackParam;
} MINIDUMP_CALLBACK_INFORMATION, *PMINIDUMP_CALLBACK_INFORMATION;
#pragma pack(pop)

// Writes a minidump of this process (hProcess GetCurrentProcess(), ProcessId its id; otherwise
// FALSE with ERROR_INVALID_HANDLE) into hFile, open for writing, from its start: the system
// information (AMD64, Linux), every thread with its registers and stack memory, every loaded
// module with its base, size, path and build id, the stacks' memory and, with
// MiniDumpWithIndirectlyReferencedMemory, the memory around every address a stack holds, then
// the process's maps, status, command line and auxiliary vector, the processor information, and
// the user streams. With ExceptionParam, the exception stream names its thread, whose registers
// are the exception's context record (the other threads are stopped for the moment their
// registers and stacks are read; the calling thread is recorded where it calls). The other dump
// types' extra content and the callback are not offered. Allocates nothing from the heap; one
// dump at a time (another call meanwhile: FALSE, ERROR_BUSY).
BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION CallbackParam);
