/*
 * Implements the counted memory streams that feed the LZMA encoder and collect its output. Each
 * stream keeps a position that does not pass its size, so the room left can be found by
 * subtraction without wrapping. Reads are shortened at the end, whereas writes are done whole or
 * refused.
 */
#include "legacy/compression/lzma_memory_streams.h"

#include <cstring>

namespace System_ZComp {

bool IsUnknownInterface(const GUID& iid) {
    // {00000000-0000-0000-C000-000000000046}
    static const uint8_t kTail[8] = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    return iid.Data1 == 0 && iid.Data2 == 0 && iid.Data3 == 0 && std::memcmp(iid.Data4, kTail, 8) == 0;
}

HRESULT CMemoryStreamBase::QueryInterface(const GUID& iid, void** out) {
    if (!IsUnknownInterface(iid)) {
        if (out) *out = nullptr;
        return kStreamNoInterface;
    }
    // The reference is added even when out is null, so each success must be matched by a Release.
    AddRef();
    if (out) *out = this;
    return kStreamOk;
}

uint32_t CMemoryStreamBase::Release() {
    // The count is kept in a local because the members are gone after the delete.
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT CInStreamMemory::Read(void* buffer, uint32_t size, uint32_t* processed) {
    const uint64_t left = size_ - position_;
    const uint32_t count = left < size ? uint32_t(left) : size;
    if (count) std::memcpy(buffer, data_ + position_, count);
    position_ += count;
    if (processed) *processed = count;
    return kStreamOk;
}

HRESULT COutStreamMemory::Write(const void* buffer, uint32_t size, uint32_t* processed) {
    if (processed) *processed = 0;
    if (size > size_ - position_) {
        overflow_ = 1;
        return kStreamFail;
    }
    if (size) std::memcpy(data_ + position_, buffer, size);
    position_ += size;
    if (processed) *processed = size;
    return kStreamOk;
}

HRESULT COutStreamMemory::WriteByte(uint8_t value, uint64_t count) {
    if (count > size_ - position_) {
        // The flag is not cleared again, so an overflow stays visible after later writes that fit.
        overflow_ = 1;
        return kStreamFail;
    }
    std::memset(data_ + position_, value, count);
    position_ += count;
    return kStreamOk;
}

}  // namespace System_ZComp
