/*
 * Provides an in-process part of COM: per-thread apartments, object creation through registered
 * factories, and the task allocator. RegisterClassFactory fills one process-wide table;
 * CoCreateInstance demands that its thread has entered an apartment, looks the class up there and
 * lets the factory make the object. CoGetMalloc hands out one shared IMalloc whose allocation
 * methods forward to the CoTaskMem functions.
 */
#include "platform/ole32/ole32.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/core/faults.h"
#include "platform/kernel32/kernel32.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IMalloc = {0x00000002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace platform::com {
namespace {

// Gives GUIDs the strict order std::map needs: the three leading fields first, then the eight
// bytes of Data4 to break a tie.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const {
        return std::tie(a.Data1, a.Data2, a.Data3) < std::tie(b.Data1, b.Data2, b.Data3) ||
               (std::tie(a.Data1, a.Data2, a.Data3) == std::tie(b.Data1, b.Data2, b.Data3) &&
                std::lexicographical_compare(a.Data4, a.Data4 + 8, b.Data4, b.Data4 + 8));
    }
};

struct Classes {
    std::mutex lock;
    std::map<GUID, ClassFactory, GuidLess> factories;
};

Classes& TheClasses() {
    // Built on first use, so it exists whichever initialiser runs first, and never deleted, so it
    // stays usable while the process exits.
    static Classes* classes = new Classes;  // registrations come from static initialisers
    return *classes;
}

// The calling thread's apartment: how many CoInitializeEx calls it has made, and their model.
struct Apartment {
    int entries = 0;
    // Has meaning only while entries is above 0; after the last CoUninitialize a thread may choose
    // another model.
    DWORD model = 0;
};
thread_local Apartment t_apartment;

// Only this bit decides the model, so calls that differ in other flags do not conflict.
DWORD Model(DWORD coInit) { return coInit & COINIT_APARTMENTTHREADED; }

// The task allocator: the C heap. AddRef and Release do nothing: it is never freed.
struct TaskAllocator final : IMalloc {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMalloc)) {
            *ppv = static_cast<IMalloc*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void* STDMETHODCALLTYPE Alloc(SIZE_T cb) override { return CoTaskMemAlloc(cb); }
    void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) override { return CoTaskMemRealloc(pv, cb); }
    void STDMETHODCALLTYPE Free(void* pv) override { CoTaskMemFree(pv); }
    SIZE_T STDMETHODCALLTYPE GetSize(void*) override { return static_cast<SIZE_T>(-1); }  // not known
    int STDMETHODCALLTYPE DidAlloc(void*) override { return -1; }                        // not known
    void STDMETHODCALLTYPE HeapMinimize() override {}
};

}  // namespace

bool RegisterClassFactory(REFCLSID clsid, ClassFactory factory) {
    Classes& classes = TheClasses();
    std::lock_guard<std::mutex> guard(classes.lock);
    // Registering a class again replaces its factory.
    classes.factories[clsid] = factory;
    return true;
}

bool ThreadInApartment() { return t_apartment.entries > 0; }

}  // namespace platform::com

using namespace platform::com;

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    Apartment& apartment = t_apartment;
    // A refused call is not counted, so it must not be paired with CoUninitialize, which would
    // take away an earlier entry.
    if (apartment.entries > 0 && apartment.model != Model(dwCoInit)) return RPC_E_CHANGED_MODE;
    apartment.model = Model(dwCoInit);
    // S_FALSE is a success too: that call is counted and needs its own CoUninitialize.
    return apartment.entries++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize(void) {
    // Surplus calls are ignored, which keeps the count from going below zero.
    if (t_apartment.entries > 0) --t_apartment.entries;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (PLATFORM_FAULT("CoCreateInstance")) return HRESULT_FROM_WIN32(GetLastError());
    if (!ThreadInApartment()) return CO_E_NOTINITIALIZED;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    ClassFactory factory = nullptr;
    {
        // The lock covers the lookup alone. The factory runs after its release, so it may call
        // CoCreateInstance itself without deadlocking on this non-recursive mutex.
        Classes& classes = TheClasses();
        std::lock_guard<std::mutex> guard(classes.lock);
        auto found = classes.factories.find(rclsid);
        if (found != classes.factories.end()) factory = found->second;
    }
    if (!factory) return REGDB_E_CLASSNOTREG;
    return factory(riid, ppv);
}

// The C library may return null for 0 bytes; asking for 1 keeps null as a sign of failure.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
// A size of 0 shrinks the block to one byte rather than freeing it, and a null pv allocates anew.
// On failure the old block stays valid and still belongs to the caller.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }

HRESULT CoGetMalloc(DWORD, IMalloc** ppMalloc) {
    if (!ppMalloc) return E_POINTER;
    static TaskAllocator allocator;
    *ppMalloc = &allocator;
    return S_OK;
}
