// OLE32: the COM subset the setup uses. There is no registry of servers here: the layer's own
// classes (the shell's file dialog) register themselves, and CoCreateInstance makes them in
// process. A thread must enter an apartment (CoInitializeEx) before it creates objects, as on
// Windows; the task allocator is the C heap.
#pragma once

#include "platform/core/win32_types.h"

#define STDMETHODCALLTYPE

typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;  // objects go away through Release
};

struct IMalloc : IUnknown {
    virtual void* STDMETHODCALLTYPE Alloc(SIZE_T cb) = 0;
    virtual void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) = 0;
    virtual void STDMETHODCALLTYPE Free(void* pv) = 0;
    virtual SIZE_T STDMETHODCALLTYPE GetSize(void* pv) = 0;
    virtual int STDMETHODCALLTYPE DidAlloc(void* pv) = 0;
    virtual void STDMETHODCALLTYPE HeapMinimize() = 0;

protected:
    ~IMalloc() = default;
};

extern const IID IID_IUnknown;
extern const IID IID_IMalloc;

// Enters the calling thread into an apartment: S_OK the first time, S_FALSE again in the same
// model (each call needs its CoUninitialize), RPC_E_CHANGED_MODE for the other model.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);
void CoUninitialize(void);

// Makes an object of a class the layer provides. E_POINTER for a null ppv; CO_E_NOTINITIALIZED
// on a thread outside every apartment; CLASS_E_NOAGGREGATION with an outer object;
// REGDB_E_CLASSNOTREG for another class or a context without CLSCTX_INPROC_SERVER;
// E_NOINTERFACE when the object lacks the interface. Faults on demand: "CoCreateInstance" (the
// error becomes the HRESULT).
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);  // null is allowed
// The task allocator as an object (one static instance; AddRef and Release change nothing).
HRESULT CoGetMalloc(DWORD dwMemContext, IMalloc** ppMalloc);

namespace platform::com {

// Makes a new object of a class for CoCreateInstance: the interface asked for in *ppv.
using ClassFactory = HRESULT (*)(REFIID riid, void** ppv);
// Adds (or replaces) a class. Safe from static initialisers; always true.
bool RegisterClassFactory(REFCLSID clsid, ClassFactory factory);
// Whether the calling thread is in an apartment.
bool ThreadInApartment();

}  // namespace platform::com
