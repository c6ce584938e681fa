// The encoding table of a build: for a content key the content size and the encoded keys of that
// content, for an encoded key the encoded size and the E-spec (how the object was encoded). The
// table file sits behind a query handler; its header and C/E page index are read at creation,
// the E-spec table and E page index on the first encoded-key lookup, and each lookup reads and
// checks one page (MD5 against the index). A page that fails its check is dropped from the
// handler and reported as a "make_non_resident" record. Messages go to the channel
// "EncodingTable".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ref_counted.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"

namespace vesp {

// Counted references a query handler may attach to a query; cleared between uses.
struct QueryContext {
    std::mutex lock;
    std::vector<Velmora::Lock::RefPtr<Velmora::Lock::RefCounted>> references;

    void Clear();
};

class EncodingTable {
public:
    static constexpr uint32_t kHeaderSize = 22;
    static constexpr uint32_t kMaxCachedKeys = 4;
    static constexpr uint32_t kCacheSlots = 4;
    static constexpr uint32_t kContextSlots = 4;
    static constexpr uint32_t kFixedEntries = 2;
    static constexpr uint32_t kNoESpec = 0xFFFFFFFFu;

    // Option values the table's queries carry for the handler.
    static constexpr uint32_t kOptionSection = 0x800;
    static constexpr uint32_t kOptionSize = 0x0C;
    static constexpr uint32_t kOptionPage = 0x80;
    static constexpr uint32_t kOptionDrop = 0x200;

    ~EncodingTable();
    EncodingTable(const EncodingTable&) = delete;
    EncodingTable& operator=(const EncodingTable&) = delete;

    // Reads the header, sizes, C/E index and own E-spec from the handler (used, not owned: it
    // must outlive the table). The keys are the table file's own; an empty key is not given.
    static ResultCode Create(std::unique_ptr<EncodingTable>* out, IQueryHandler* handler, const Key& contentKey,
                             const Key& encodedKey);

    // count receives how many encoded keys the content has; min(count, capacity) are written.
    ResultCode GetEKeys(const Key& contentKey, uint64_t* contentSize, Key* encodedKeys, uint32_t capacity,
                        uint32_t* count);
    ResultCode GetEKey(const Key& contentKey, Key* encodedKey);
    // length excludes the terminator; the text is written with it when length + 1 <= capacity.
    ResultCode GetESpec(const Key& encodedKey, char* text, uint32_t capacity, uint32_t* length, uint64_t* encodedSize);
    ResultCode GetESize(const Key& encodedKey, uint64_t* encodedSize);
    // A fixed entry, answered before the cache and the pages (at most two); text may be null.
    bool AddEntry(const Key& contentKey, const Key& encodedKey, uint64_t contentSize, uint64_t encodedSize,
                  const char* eSpec);

    uint64_t GetTotalSize() const { return m_totalSize; }
    uint64_t GetEncodedSize() const { return m_encodedSize; }
    const std::string& GetOwnESpec() const { return m_eSpec; }

private:
    struct PageIndexEntry {
        KeyRef firstKey;
        const uint8_t* digest;
    };
    struct CachedLookup {
        Key contentKey;
        uint64_t contentSize = 0;
        Key encodedKeys[kMaxCachedKeys];
        uint32_t count = 0;
        uint64_t stamp = 0;
    };
    struct FixedEntry {
        Key contentKey;
        Key encodedKey;
        std::unique_ptr<char[]> eSpec;
        uint64_t contentSize = 0;
        uint64_t encodedSize = 0;
    };
    struct ContextSlot {
        std::mutex lock;
        std::unique_ptr<QueryContext> context;
    };
    struct SpareBuffer {
        std::mutex lock;
        std::unique_ptr<uint8_t[]> buffer;
    };
    enum Section { SECTION_CE_INDEX, SECTION_ESPEC_TABLE, SECTION_E_INDEX, SECTION_OWN_ESPEC };

    EncodingTable(IQueryHandler* handler, const Key& contentKey, const Key& encodedKey);

    QueryResult Query(uint32_t flags, Span span, uint8_t* data, uint32_t option, const Key& key);
    ResultCode ReadEncodingTableHeader(bool first);
    ResultCode UpdateSizes();
    void ReleaseQueryContexts();
    ResultCode ReadSection(Section section, Span span, uint8_t* out);
    ResultCode LoadPageTable(Section section, Span span, uint32_t keySize, uint32_t pages,
                             std::vector<uint8_t>* keyBuffer, std::vector<PageIndexEntry>* table);
    ResultCode LoadCEPageTable();
    ResultCode LoadESpecTables();
    ResultCode LoadOwnESpec();
    // The last page whose first key is not above the key; -1 below the first page.
    static int64_t FindPage(const std::vector<PageIndexEntry>& table, const Key& key);
    // Reads and checks one page into a spare or new buffer (returned through page).
    ResultCode ReadPage(SpareBuffer& spare, uint64_t pageOffset, uint32_t pageSize, const PageIndexEntry& index,
                        std::unique_ptr<uint8_t[]>* page);
    void ReturnPage(SpareBuffer& spare, std::unique_ptr<uint8_t[]> page);
    ResultCode VerifyPage(Span span, const uint8_t* page, const uint8_t* expected);
    bool FindCachedEKeys(const Key& contentKey, uint64_t* contentSize, Key* encodedKeys, uint32_t capacity,
                         uint32_t* count);
    void CacheEKeys(const Key& contentKey, uint64_t contentSize, const Key* encodedKeys, uint32_t count);
    FixedEntry* FindFixedByContent(const Key& contentKey);
    FixedEntry* FindFixedByEncoded(const Key& encodedKey);
    bool SetFixedESpec(FixedEntry& entry, const char* eSpec);

    IQueryHandler* m_handler;
    Key m_contentKey;
    Key m_encodedKey;
    ContextSlot m_contexts[kContextSlots];

    uint64_t m_totalSize = 0;
    uint64_t m_encodedSize = 0;

    uint8_t m_header[kHeaderSize] = {};
    uint32_t m_cKeySize = 0;
    uint32_t m_eKeySize = 0;
    uint32_t m_cePageSize = 0;  // bytes
    uint32_t m_ePageSize = 0;
    uint32_t m_numCEKeyPages = 0;
    uint32_t m_numEKeyPages = 0;
    uint32_t m_eSpecTableSize = 0;
    Span m_eSpecTableSpan;
    Span m_ceIndexSpan;
    uint64_t m_cePagesOffset = 0;
    Span m_eIndexSpan;
    uint64_t m_ePagesOffset = 0;
    Span m_ownESpecSpan;

    std::vector<char> m_eSpecTable;
    std::vector<const char*> m_eSpecs;
    std::vector<uint8_t> m_ceKeyPageTableKeyBuffer;
    std::vector<PageIndexEntry> m_ceKeyPageTable;
    std::vector<uint8_t> m_eKeyPageTableKeyBuffer;
    std::vector<PageIndexEntry> m_eKeyPageTable;
    std::atomic<bool> m_eTablesLoaded{false};
    std::mutex m_eTablesLock;

    SpareBuffer m_spareCEPage;
    SpareBuffer m_spareEPage;

    std::string m_eSpec;

    CachedLookup m_cache[kCacheSlots];
    uint64_t m_cacheCounter = 0;
    std::mutex m_cacheLock;

    FixedEntry m_fixed[kFixedEntries];
    uint32_t m_numFixed = 0;
};

}  // namespace vesp
