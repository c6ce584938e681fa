/*
 * Answers questions about addresses in the running process: which module, function or source line
 * holds one, and which frame called the current one. The symbol and line lookups share a path:
 * ModuleFor finds the module, then its symbols or line tables are searched, and a failure sets the
 * last error before returning FALSE. The stack walker keeps nothing here; what it carries from
 * call to call sits in the caller's STACKFRAME64. The option mask is shared by the whole process
 * and decides whether names are demangled and whether line lookups are answered.
 */
#include "platform/dbghelp/dbghelp.h"

#include <atomic>
#include <cstring>

#include "platform/core/win32_errors.h"
#include "platform/dbghelp/loaded_modules.h"
#include "platform/dbghelp/source_lines.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/module.h"

namespace {

// Atomic because lookups on one thread may read the mask while another sets it. SYMOPT_LOAD_LINES
// is not in the starting value, so line lookups fail until a caller adds it.
std::atomic<DWORD> g_options{SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS};
std::atomic<bool> g_initialized{false};

// Compares handle values and looks nothing up, so only the value GetCurrentProcess() returns
// passes.
bool IsThisProcess(HANDLE process) { return process == GetCurrentProcess(); }

// Reads one 8-byte stack word, through the caller's routine when there is one. A routine that
// succeeds but delivers fewer than 8 bytes counts as a failure, so a half-filled word is never
// used as an address.
bool ReadWord(HANDLE process, PREAD_PROCESS_MEMORY_ROUTINE64 read, DWORD64 address, DWORD64* value) {
    if (read) {
        DWORD got = 0;
        return read(process, address, value, sizeof(*value), &got) && got == sizeof(*value);
    }
    return platform::exceptions::ReadMemory(reinterpret_cast<const void*>(address), value, sizeof(*value));
}

// Fills the frame's return address and parameters from its frame pointer; false when the frame
// pointer cannot be read.
bool ReadFrame(HANDLE process, PREAD_PROCESS_MEMORY_ROUTINE64 read, STACKFRAME64* frame) {
    // With frame pointers, the word at fp is the caller's saved frame pointer, fp + 8 the return
    // address, and fp + 16 the first word above it. For fp = 0x7000 the return address is read at
    // 0x7008 and the four parameters at 0x7010, 0x7018, 0x7020 and 0x7028.
    const DWORD64 fp = frame->AddrFrame.Offset;
    DWORD64 returnAddress = 0;
    if (fp == 0 || !ReadWord(process, read, fp + 8, &returnAddress)) {
        frame->AddrReturn.Offset = 0;
        return false;
    }
    frame->AddrReturn.Offset = returnAddress;
    for (int i = 0; i < 4; ++i) {
        // A parameter word that cannot be read becomes 0 and does not fail the frame: only the
        // return address is needed to go on.
        if (!ReadWord(process, read, fp + 16 + 8 * static_cast<DWORD64>(i), &frame->Params[i])) frame->Params[i] = 0;
    }
    return true;
}

// Cuts the text to fit and always terminates it: 40 characters into a 32-byte array leave 31 and
// the terminator. The size must be at least 1, since size - 1 is unsigned.
void CopyText(char* out, size_t size, const char* text) {
    size_t length = std::strlen(text);
    if (length >= size) length = size - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

}  // namespace

BOOL SymInitialize(HANDLE hProcess, LPCSTR, BOOL) {
    if (!IsThisProcess(hProcess)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    platform::dbghelp::RefreshModules();
    g_initialized.store(true);
    return TRUE;
}

BOOL SymCleanup(HANDLE hProcess) {
    if (!IsThisProcess(hProcess)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The option mask is left as it is, so a caller that changed it restores it itself.
    g_initialized.store(false);
    return TRUE;
}

DWORD SymGetOptions(void) { return g_options.load(); }

// Replaces the whole mask and returns the new one, not the previous. To add a flag, combine it
// with SymGetOptions() first.
DWORD SymSetOptions(DWORD SymOptions) {
    g_options.store(SymOptions);
    return SymOptions;
}

BOOL StackWalk64(DWORD MachineType, HANDLE hProcess, HANDLE, LPSTACKFRAME64 StackFrame, PVOID ContextRecord,
                 PREAD_PROCESS_MEMORY_ROUTINE64 ReadMemoryRoutine, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                 PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64) {
    if ((MachineType != IMAGE_FILE_MACHINE_AMD64 && MachineType != IMAGE_FILE_MACHINE_I386) || !StackFrame) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    STACKFRAME64& frame = *StackFrame;
    // Reserved[0] tells the first call from the later ones, so the caller must zero the structure
    // before a walk and leave this field alone during it.
    if (frame.Reserved[0] == 0) {
        const CONTEXT* context = static_cast<const CONTEXT*>(ContextRecord);
        // Each register is taken from the context only where the caller left 0, so a caller may
        // give some of the three and let the context supply the rest.
        if (frame.AddrPC.Offset == 0 && context) frame.AddrPC.Offset = context->Rip;
        if (frame.AddrFrame.Offset == 0 && context) frame.AddrFrame.Offset = context->Rbp;
        if (frame.AddrStack.Offset == 0 && context) frame.AddrStack.Offset = context->Rsp;
        frame.Reserved[0] = 1;
        if (frame.AddrPC.Offset == 0) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // The result is ignored on purpose of the protocol: the starting frame is known from its
        // instruction alone and is still reported. When the frame pointer cannot be read,
        // AddrReturn is 0 and the next call ends the walk.
        ReadFrame(hProcess, ReadMemoryRoutine, &frame);
        return TRUE;
    }
    // Both values must be taken before the frame is overwritten below: the return address becomes
    // the caller's instruction, and the word at fp its frame pointer.
    const DWORD64 fp = frame.AddrFrame.Offset;
    const DWORD64 pc = frame.AddrReturn.Offset;
    DWORD64 next = 0;
    if (pc == 0 || fp == 0 || !ReadWord(hProcess, ReadMemoryRoutine, fp, &next)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    frame.AddrPC.Offset = pc;
    // Returning pops the saved frame pointer and the return address, two 8-byte words, so the
    // caller's stack pointer is 16 above fp: 0x7010 for fp = 0x7000.
    frame.AddrStack.Offset = fp + 16;
    // The chain must climb the stack; anything else is the end of it (or a damaged stack).
    frame.AddrFrame.Offset = next > fp ? next : 0;
    // Cleared first because ReadFrame leaves the parameters untouched when it fails, and the
    // previous frame's would otherwise show here.
    std::memset(frame.Params, 0, sizeof(frame.Params));
    if (frame.AddrFrame.Offset) {
        ReadFrame(hProcess, ReadMemoryRoutine, &frame);
    } else {
        // This last frame is still reported; the zero return address makes the next call fail.
        frame.AddrReturn.Offset = 0;
    }
    return TRUE;
}

PVOID SymFunctionTableAccess64(HANDLE, DWORD64) { return nullptr; }

DWORD64 SymGetModuleBase64(HANDLE, DWORD64 qwAddr) {
    platform::dbghelp::LoadedModule module;
    return platform::dbghelp::ModuleFor(static_cast<uintptr_t>(qwAddr), &module) ? module.base : 0;
}

BOOL SymGetModuleInfo64(HANDLE, DWORD64 qwAddr, PIMAGEHLP_MODULE64 ModuleInfo) {
    if (!ModuleInfo || ModuleInfo->SizeOfStruct < sizeof(IMAGEHLP_MODULE64)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::dbghelp::LoadedModule module;
    if (!platform::dbghelp::ModuleFor(static_cast<uintptr_t>(qwAddr), &module)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // Kept across the memset, which would wipe it. A caller's larger structure keeps its own size,
    // and only the part known here is cleared.
    const DWORD size = ModuleInfo->SizeOfStruct;
    std::memset(ModuleInfo, 0, sizeof(*ModuleInfo));
    ModuleInfo->SizeOfStruct = size;
    ModuleInfo->BaseOfImage = module.base;
    ModuleInfo->ImageSize = static_cast<DWORD>(module.size);
    ModuleInfo->SymType = SymExport;
    CopyText(ModuleInfo->ModuleName, sizeof(ModuleInfo->ModuleName), module.name);
    // Cuts at the first dot, not the last, so "libc.so.6" becomes "libc".
    if (char* dot = std::strchr(ModuleInfo->ModuleName, '.')) *dot = '\0';
    CopyText(ModuleInfo->ImageName, sizeof(ModuleInfo->ImageName), module.path);
    CopyText(ModuleInfo->LoadedImageName, sizeof(ModuleInfo->LoadedImageName), module.path);
    if (module.buildIdSize > 0) {
        CopyText(ModuleInfo->LoadedPdbName, sizeof(ModuleInfo->LoadedPdbName), module.path);
        ModuleInfo->CVSig = 0x53445352u;  // "RSDS"
        uint8_t guid[16] = {};
        // A longer build id gives its first 16 bytes, a shorter one is padded with zeros, so the
        // copy never runs past either array.
        std::memcpy(guid, module.buildId, module.buildIdSize < 16 ? module.buildIdSize : 16);
        std::memcpy(&ModuleInfo->PdbSig70, guid, sizeof(guid));
    }
    ModuleInfo->GlobalSymbols = TRUE;
    ModuleInfo->Publics = TRUE;
    ModuleInfo->MachineType = IMAGE_FILE_MACHINE_AMD64;
    return TRUE;
}

namespace {

// The function symbol holding the address: its start and size, its name in `name`.
bool LookUpFunction(DWORD64 address, char* name, size_t nameSize, uintptr_t* start, size_t* size, uintptr_t* base) {
    platform::dbghelp::LoadedModule module;
    if (!platform::dbghelp::ModuleFor(static_cast<uintptr_t>(address), &module)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    // The option is read at each lookup, so a change takes effect with the next call.
    const bool demangle = (g_options.load() & SYMOPT_UNDNAME) != 0;
    if (!platform::dbghelp::FindSymbol(module, static_cast<uintptr_t>(address), demangle, name, nameSize, start, size)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return false;
    }
    if (base) *base = module.base;
    return true;
}

}  // namespace

BOOL SymGetSymFromAddr64(HANDLE, DWORD64 qwAddr, PDWORD64 pdwDisplacement, PIMAGEHLP_SYMBOL64 Symbol) {
    if (!Symbol || Symbol->MaxNameLength == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uintptr_t start = 0;
    size_t size = 0;
    // MaxNameLength leaves out the terminator, hence the + 1: 255 means a 256-byte buffer.
    // Widening before adding keeps the largest DWORD from wrapping to 0.
    if (!LookUpFunction(qwAddr, Symbol->Name, static_cast<size_t>(Symbol->MaxNameLength) + 1, &start, &size, nullptr))
        return FALSE;
    Symbol->Address = start;
    Symbol->Size = static_cast<DWORD>(size);
    Symbol->Flags = 0;
    if (pdwDisplacement) *pdwDisplacement = qwAddr - start;
    return TRUE;
}

BOOL SymFromAddr(HANDLE, DWORD64 Address, PDWORD64 Displacement, PSYMBOL_INFO Symbol) {
    // The size may leave out the one-character Name array, as the name's room is counted by
    // MaxNameLen, which here includes the terminator.
    if (!Symbol || Symbol->SizeOfStruct < sizeof(SYMBOL_INFO) - sizeof(Symbol->Name) || Symbol->MaxNameLen == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uintptr_t start = 0;
    size_t size = 0;
    uintptr_t base = 0;
    if (!LookUpFunction(Address, Symbol->Name, Symbol->MaxNameLen, &start, &size, &base)) return FALSE;
    Symbol->TypeIndex = 0;
    Symbol->Index = 0;
    Symbol->Size = static_cast<ULONG>(size);
    Symbol->ModBase = base;
    Symbol->Flags = 0;
    Symbol->Value = 0;
    Symbol->Address = start;
    Symbol->Register = 0;
    Symbol->Scope = 0;
    Symbol->Tag = SymTagFunction;
    Symbol->NameLen = static_cast<ULONG>(std::strlen(Symbol->Name));
    if (Displacement) *Displacement = Address - start;
    return TRUE;
}

BOOL SymGetLineFromAddr64(HANDLE, DWORD64 qwAddr, PDWORD pdwDisplacement, PIMAGEHLP_LINE64 Line64) {
    if (!Line64 || Line64->SizeOfStruct < sizeof(IMAGEHLP_LINE64)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::dbghelp::LoadedModule module;
    if (!platform::dbghelp::ModuleFor(static_cast<uintptr_t>(qwAddr), &module)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The caller's FileName stays valid until its next lookup.
    static thread_local platform::dbghelp::SourceLine found;
    // The option is tested first, so no line table is searched when lines were not asked for. The
    // module was checked earlier, so an address outside every module reports ERROR_MOD_NOT_FOUND
    // either way.
    if ((g_options.load() & SYMOPT_LOAD_LINES) == 0 ||
        !platform::dbghelp::FindSourceLine(module, static_cast<uintptr_t>(qwAddr), &found)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    Line64->Key = nullptr;
    Line64->LineNumber = found.line;
    Line64->FileName = found.file;
    Line64->Address = found.address;
    if (pdwDisplacement) *pdwDisplacement = static_cast<DWORD>(qwAddr - found.address);
    return TRUE;
}

BOOL SymEnumerateModules64(HANDLE hProcess, PSYM_ENUMMODULES_CALLBACK64 EnumModulesCallback, PVOID UserContext) {
    if (!IsThisProcess(hProcess) || !EnumModulesCallback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::dbghelp::LoadedModule module;
    for (size_t i = 0; platform::dbghelp::ModuleAt(i, &module); ++i) {
        char name[32];
        CopyText(name, sizeof(name), module.name);
        if (char* dot = std::strchr(name, '.')) *dot = '\0';
        // A callback returning FALSE stops the walk, which still counts as a success. The name
        // lives in a buffer of this loop, so a callback that keeps it must copy it.
        if (!EnumModulesCallback(name, module.base, UserContext)) break;
    }
    return TRUE;
}

namespace {
// Carries the caller's callback and context through the single void* that EnumerateSymbols hands
// to its own callback.
struct SymbolWalk {
    PSYM_ENUMSYMBOLS_CALLBACK64 callback;
    PVOID context;
};
}  // namespace

BOOL SymEnumerateSymbols64(HANDLE, DWORD64 BaseOfDll, PSYM_ENUMSYMBOLS_CALLBACK64 EnumSymbolsCallback, PVOID UserContext) {
    platform::dbghelp::LoadedModule module;
    // ModuleFor accepts an address anywhere inside a module; the comparison with the base then
    // refuses one that is not the load address itself.
    if (!EnumSymbolsCallback || !platform::dbghelp::ModuleFor(static_cast<uintptr_t>(BaseOfDll), &module) ||
        module.base != BaseOfDll) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    SymbolWalk walk{EnumSymbolsCallback, UserContext};
    platform::dbghelp::EnumerateSymbols(
        module,
        [](const char* name, uintptr_t address, size_t size, void* raw) {
            // The lambda captures nothing, so that it can serve as a plain function pointer; the
            // caller's data arrives through raw, which points at walk above.
            const SymbolWalk& w = *static_cast<SymbolWalk*>(raw);
            return w.callback(name, address, static_cast<ULONG>(size), w.context) != FALSE;
        },
        &walk);
    return TRUE;
}

// The module name here is the one under which callers ask GetProcAddress for these functions at
// run time.
PLATFORM_EXPORT("dbghelp.dll", SymInitialize);
PLATFORM_EXPORT("dbghelp.dll", SymCleanup);
PLATFORM_EXPORT("dbghelp.dll", SymGetOptions);
PLATFORM_EXPORT("dbghelp.dll", SymSetOptions);
PLATFORM_EXPORT("dbghelp.dll", StackWalk64);
PLATFORM_EXPORT("dbghelp.dll", SymFunctionTableAccess64);
PLATFORM_EXPORT("dbghelp.dll", SymGetModuleBase64);
PLATFORM_EXPORT("dbghelp.dll", SymGetModuleInfo64);
PLATFORM_EXPORT("dbghelp.dll", SymGetSymFromAddr64);
PLATFORM_EXPORT("dbghelp.dll", SymFromAddr);
PLATFORM_EXPORT("dbghelp.dll", SymGetLineFromAddr64);
PLATFORM_EXPORT("dbghelp.dll", SymEnumerateModules64);
PLATFORM_EXPORT("dbghelp.dll", SymEnumerateSymbols64);
