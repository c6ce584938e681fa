// The LZMA encoder's input and output streams over memory: counted objects (the count starts at
// 1; the last Release destroys them). The output refuses a write that does not fit and remembers
// that it overflowed.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace System_ZComp {

constexpr HRESULT kStreamOk = 0;                           // S_OK
constexpr HRESULT kStreamFail = HRESULT(0x80004005u);      // E_FAIL
constexpr HRESULT kStreamNoInterface = HRESULT(0x80004002u);  // E_NOINTERFACE

// Answers only the IUnknown identifier.
bool IsUnknownInterface(const GUID& iid);

// The counted-object part both streams share: QueryInterface, AddRef and Release, in that slot
// order.
class CMemoryStreamBase {
public:
    virtual ~CMemoryStreamBase() = default;
    virtual HRESULT QueryInterface(const GUID& iid, void** out);
    virtual uint32_t AddRef() { return ++references_; }
    virtual uint32_t Release();

private:
    std::atomic<uint32_t> references_{1};
};

class CInStreamMemory : public CMemoryStreamBase {
public:
    CInStreamMemory(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    // Copies min(size, bytes left); *processed (when given) is the count.
    virtual HRESULT Read(void* buffer, uint32_t size, uint32_t* processed);

private:
    const uint8_t* data_;
    uint64_t size_;
    uint64_t position_ = 0;
};

class COutStreamMemory : public CMemoryStreamBase {
public:
    COutStreamMemory(void* data, uint64_t capacity) : data_(static_cast<uint8_t*>(data)), size_(capacity) {}
    // More than the room left: the overflow flag is set and nothing is written (E_FAIL).
    virtual HRESULT Write(const void* buffer, uint32_t size, uint32_t* processed);
    // The byte `count` times, with the same rule.
    virtual HRESULT WriteByte(uint8_t value, uint64_t count);

    uint64_t Position() const { return position_; }
    bool Overflowed() const { return overflow_ != 0; }

private:
    uint8_t* data_;
    uint64_t size_;
    uint64_t position_ = 0;
    uint8_t overflow_ = 0;
};

}  // namespace System_ZComp
