// Keys of encrypted blocks: the service through which a decoder looks a key up by its id, and the
// key ring that answers it from the keyring text handed to the containerless update. Key values
// are secrets: they are never logged, and the ring overwrites them with zeros when it goes.
#pragma once

#include <cstdint>
#include <vector>

#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp {

class IKeyService {
public:
    virtual ~IKeyService() = default;
    // Copies min(outCapacity, length) bytes of the key named keyId to out (when not null) and
    // returns the key's full length; 0 when there is no such key.
    virtual uint32_t GetKey(const uint8_t* keyId, uint32_t keyIdLength, uint8_t* out, uint32_t outCapacity,
                            uint32_t context) = 0;
    // A further query that nothing in the system answers.
    virtual ResultCode Query(uint32_t, uint32_t, uint32_t, uint32_t) { return E_UNSUPPORTED_QUERY_TYPE; }
};

class KeyRing : public IKeyService {
public:
    struct Entry {
        Key keyId;     // 4 to 16 bytes
        Key keyValue;  // 1 to 16 bytes
    };

    KeyRing() = default;
    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;
    ~KeyRing() override;

    // Reads "key-<hex id> <hex value>" lines (blanks and '=' in any mix between the two; '#'
    // comments, a leading "##" skipped). E_DATA_ERROR at the first bad line, the lines before it
    // kept. The caller wipes its copy of the text.
    ResultCode Load(const char* buffer, uint32_t size);
    // False for an id outside 4..16 bytes, a value over 16 bytes, or an id held with another
    // value; the same pair twice is dropped with a warning.
    bool AddKey(const Key& keyId, const Key& keyValue);
    uint32_t GetKey(const uint8_t* keyId, uint32_t keyIdLength, uint8_t* out, uint32_t outCapacity,
                    uint32_t context) override;

    size_t Size() const { return m_entries.size(); }
    // Overwrites every entry with zeros and empties the ring.
    void Clear();

private:
    std::vector<Entry> m_entries;
};

// Overwrites bytes with zeros in a way the compiler keeps even when the memory dies next.
void SecureWipe(void* data, size_t size);

}  // namespace vesp
