/*
 * Answers which encoded keys belong to a content key, and which E-spec and size belong to an
 * encoded key, from a paged table read through a query handler. Create reads and checks the
 * header, which fixes the position of every section, then loads the C/E page index; the E-side
 * tables wait for the first GetESpec that needs them. A lookup tries the fixed entries first, and
 * GetEKeys then its cache. After that it picks a page by binary search in the index, reads it,
 * checks its digest and scans it.
 */
#include "qdl_vesp/include/game/vesp/encoding_table.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/analytic_message.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/include/game/vesp/byte_order.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "EncodingTable";
constexpr uint32_t kMaxHeaderKeySize = 32;
constexpr uint32_t kDigestSize = 16;
constexpr uint32_t kSizeBytes = 5;  // content and encoded sizes are 40-bit

// Key order over raw bytes: the common length byte-wise, then the shorter first.
int CompareKeys(const uint8_t* a, uint32_t aSize, const uint8_t* b, uint32_t bSize) {
    // memcmp compares unsigned bytes, which gives the order in which the table's keys are sorted.
    const int c = std::memcmp(a, b, std::min(aSize, bSize));
    if (c != 0) return c;
    return aSize < bSize ? -1 : (aSize > bSize ? 1 : 0);
}

bool KeyEquals(const Key& key, const uint8_t* bytes, uint32_t size) {
    return key.size == size && std::memcmp(key.data, bytes, size) == 0;
}

std::string Hex(const uint8_t* bytes, uint32_t size) { return Key(bytes, size).ToHexString(); }

// Subtracts rather than adding offset and size, so a huge size cannot wrap past the end and pass
// the test.
bool SpanWithin(Span span, uint64_t total) { return span.offset <= total && span.size <= total - span.offset; }

// Results of the header read that reach the caller unchanged; other failures become E_FAILURE.
bool PassesThrough(ResultCode code) {
    return code == E_NOT_FOUND || code == E_NOT_AVAILABLE || code == E_DATA_ERROR || code == E_CANCEL;
}

}  // namespace

void QueryContext::Clear() {
    std::lock_guard<std::mutex> guard(lock);
    references.clear();
}

EncodingTable::EncodingTable(IQueryHandler* handler, const Key& contentKey, const Key& encodedKey)
    : m_handler(handler), m_contentKey(contentKey), m_encodedKey(encodedKey) {}

EncodingTable::~EncodingTable() = default;

// ---- creation ----

ResultCode EncodingTable::Create(std::unique_ptr<EncodingTable>* out, IQueryHandler* handler, const Key& contentKey,
                                 const Key& encodedKey) {
    // Cleared first and filled only at the very end, so after a failure the caller holds no
    // half-loaded table.
    out->reset();
    if (!handler) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "The input handler is missing for creating EncodingTable");
        return E_INVALID_ARGUMENT;
    }
    std::unique_ptr<EncodingTable> table(new (std::nothrow) EncodingTable(handler, contentKey, encodedKey));
    if (!table) return E_FAILURE;
    const bool ownKeys = !contentKey.IsEmpty() && !encodedKey.IsEmpty();
    // Registers the table's own key pair before anything is read. The content size is all ones and
    // the E-spec null until the real values are known.
    if (ownKeys) table->AddEntry(contentKey, encodedKey, ~0ull, 0, nullptr);

    // This order matters: the header sets the total size and spans that the later steps check
    // against and read from.
    ResultCode result = table->ReadEncodingTableHeader(true);
    if (result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "failed to load the header of the encoding table");
        return result;
    }
    result = table->UpdateSizes();
    if (result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "failed to update the C-size and E-size information");
        return result;
    }
    result = table->LoadCEPageTable();
    if (result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to load the C/E page table");
        return result;
    }
    result = table->LoadOwnESpec();
    if (result != E_SUCCESS) return result;
    if (ownKeys) {
        // Finds the entry made above by its content key and fills in the final sizes and text, so
        // no second slot is used.
        table->AddEntry(contentKey, encodedKey, table->m_totalSize, table->m_encodedSize, table->m_eSpec.c_str());
    }
    *out = std::move(table);
    return E_SUCCESS;
}

QueryResult EncodingTable::Query(uint32_t flags, Span span, uint8_t* data, uint32_t option, const Key& key) {
    QueryParams params;
    params.flags = flags;
    params.span = span;
    params.data = data;
    params.key = key;
    params.option = option;
    // The first context slot free at once; a temporary context when all are busy.
    for (ContextSlot& slot : m_contexts) {
        // The guard lives until Execute returns, so a context serves one query at a time.
        // try_to_lock moves on to the next slot instead of waiting for a busy one.
        std::unique_lock<std::mutex> guard(slot.lock, std::try_to_lock);
        if (!guard.owns_lock()) continue;
        if (!slot.context) slot.context.reset(new (std::nothrow) QueryContext);
        params.context = slot.context.get();
        return m_handler->Execute(params);
    }
    // Lives only for this call, so whatever the handler keeps in it is gone afterwards.
    QueryContext temporary;
    params.context = &temporary;
    return m_handler->Execute(params);
}

void EncodingTable::ReleaseQueryContexts() {
    for (ContextSlot& slot : m_contexts) {
        // Contexts in use by a running query are skipped, not waited for. An emptied slot gets a
        // new context when Query next picks it.
        std::unique_lock<std::mutex> guard(slot.lock, std::try_to_lock);
        if (guard.owns_lock()) slot.context.reset();
    }
}

ResultCode EncodingTable::ReadEncodingTableHeader(bool first) {
    uint8_t header[kHeaderSize];
    // Only the first read asks for the total size; the second relies on the stored m_totalSize.
    const uint32_t flags = first ? (QueryParams::QUERY_READ | QueryParams::QUERY_TOTAL_SIZE) : QueryParams::QUERY_READ;
    const QueryResult read = Query(flags, Span{0, kHeaderSize}, header, kOptionSection, m_contentKey);
    if (read.result != E_SUCCESS) return PassesThrough(read.result) ? read.result : E_FAILURE;
    // A success may still carry too few bytes, and parsing would then read unset parts of the
    // buffer.
    if (read.transferred < kHeaderSize) return E_INTERNAL_DATA_ERROR;
    const uint64_t total = first ? read.totalSize : m_totalSize;
    // A second read must find the header the table was built from.
    if (!first && std::memcmp(header, m_header, kHeaderSize) != 0) return E_INTERNAL_DATA_ERROR;

    const uint32_t cKeySize = header[3];
    const uint32_t eKeySize = header[4];
    // Page sizes are stored in KiB, so a stored 4 means 4096 bytes. All numbers in the header are
    // big-endian.
    const uint32_t cePageKiB = static_cast<uint32_t>(ReadBigEndian(header + 5, 2));
    const uint32_t ePageKiB = static_cast<uint32_t>(ReadBigEndian(header + 7, 2));
    const uint32_t numCE = static_cast<uint32_t>(ReadBigEndian(header + 9, 4));
    const uint32_t numE = static_cast<uint32_t>(ReadBigEndian(header + 13, 4));
    const uint32_t eSpecTableSize = static_cast<uint32_t>(ReadBigEndian(header + 18, 4));
    if (header[0] != 'E' || header[1] != 'N' || header[2] != 1 || header[17] != 0) return E_INTERNAL_DATA_ERROR;
    if (cKeySize == 0 || cKeySize > kMaxHeaderKeySize || eKeySize == 0 || eKeySize > kMaxHeaderKeySize) {
        return E_INTERNAL_DATA_ERROR;
    }
    // Keys longer than a Key holds cannot be answered.
    if (cKeySize > Key::MAX_SIZE || eKeySize > Key::MAX_SIZE) return E_INTERNAL_DATA_ERROR;
    // An empty section is refused here, so later code can count on at least one page of each kind
    // and a non-empty E-spec table.
    if (cePageKiB == 0 || ePageKiB == 0 || numCE == 0 || numE == 0 || eSpecTableSize == 0) return E_INTERNAL_DATA_ERROR;

    // Two bytes hold at most 65535, so a page is at most 67107840 bytes and the narrowing to 32
    // bits below loses nothing.
    const uint64_t cePageSize = uint64_t{cePageKiB} * 1024;
    const uint64_t ePageSize = uint64_t{ePageKiB} * 1024;
    // The sections follow each other without gaps. With a 10-byte E-spec table, 16-byte keys, two
    // C/E pages and one E page of 4 KiB, the C/E index starts at 32, its pages at 96, the E index
    // at 8288, its page at 8320, and the end is 12416.
    Span eSpecTable{kHeaderSize, eSpecTableSize};
    Span ceIndex{eSpecTable.offset + eSpecTable.size, uint64_t{numCE} * (cKeySize + kDigestSize)};
    const uint64_t cePages = ceIndex.offset + ceIndex.size;
    Span eIndex{cePages + uint64_t{numCE} * cePageSize, uint64_t{numE} * (eKeySize + kDigestSize)};
    const uint64_t ePages = eIndex.offset + eIndex.size;
    const uint64_t end = ePages + uint64_t{numE} * ePageSize;
    // Because the end lies within the total, every section before it does too. The largest header
    // values stay far below 64 bits, so the sums cannot wrap.
    if (end > total) return E_INTERNAL_DATA_ERROR;

    // Members change only after all checks have passed, so a rejected header leaves them as they
    // were.
    std::memcpy(m_header, header, kHeaderSize);
    m_totalSize = total;
    m_cKeySize = cKeySize;
    m_eKeySize = eKeySize;
    m_cePageSize = static_cast<uint32_t>(cePageSize);
    m_ePageSize = static_cast<uint32_t>(ePageSize);
    m_numCEKeyPages = numCE;
    m_numEKeyPages = numE;
    m_eSpecTableSize = eSpecTableSize;
    m_eSpecTableSpan = eSpecTable;
    m_ceIndexSpan = ceIndex;
    m_cePagesOffset = cePages;
    m_eIndexSpan = eIndex;
    m_ePagesOffset = ePages;
    // What follows the last page is the table's own E-spec; it may be empty.
    m_ownESpecSpan = Span{end, total - end};
    return E_SUCCESS;
}

ResultCode EncodingTable::UpdateSizes() {
    // Without an encoded key there is nothing to ask the size of, and the second header read is
    // skipped as well.
    if (m_encodedKey.IsEmpty()) return E_SUCCESS;
    // Asked once: a handler that reports size 0 leaves it 0 rather than being asked forever.
    if (m_encodedSize == 0) {
        const QueryResult size = Query(QueryParams::QUERY_TOTAL_SIZE, Span{}, nullptr, kOptionSize, m_encodedKey);
        if (size.result != E_SUCCESS) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "failed to check the maxSize of the encoding table");
            return size.result;
        }
        m_encodedSize = size.totalSize;
        // The own entry was added with placeholder sizes; both are known by now.
        if (FixedEntry* own = FindFixedByContent(m_contentKey)) {
            own->contentSize = m_totalSize;
            own->encodedSize = m_encodedSize;
        }
    }
    // Drops the idle contexts so that the second header read starts with a new one instead of
    // state left from the first.
    ReleaseQueryContexts();
    const ResultCode again = ReadEncodingTableHeader(false);
    if (again != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "failed to verify the header of the encoding table");
        return again;
    }
    return E_SUCCESS;
}

ResultCode EncodingTable::ReadSection(Section section, Span span, uint8_t* out) {
    // Both arrays are indexed by the section number, so their order has to follow the Section
    // values.
    static const char* const kShort[] = {
        "failed to load the C/E page table, span=%s",
        "failed to load the E-Spec table, span=%s: %s",
        "failed to load the E-Key/E-Spec page table, span=%s: %s",
        "failed to load the E-Spec, span=%s: %s",
    };
    static const char* const kLong[] = {
        "failed to load the C/E page table, span=%s, read=%d, expected=%d: %s",
        "failed to load the E-Spec table, span=%s, read=%d, expected=%d: %s",
        "failed to load the E-Key/E-Spec page table, span=%s, read=%d, expected=%d: %s",
        "failed to load the E-Spec, span=%s, read=%d, expected=%d: %s",
    };
    if (!SpanWithin(span, m_totalSize)) return E_INTERNAL_DATA_ERROR;
    // Succeeds without a query, as happens when the table ends right after its last page.
    if (span.size == 0) return E_SUCCESS;
    const QueryResult read = Query(QueryParams::QUERY_READ, span, out, kOptionSection, m_contentKey);
    if (read.result == E_DATA_ERROR || read.result == E_CANCEL) {
        qdl::Diag::LogMessage message(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, kShort[section]);
        message << span;
        // The short text for the C/E index has no place for a result, so none is passed.
        if (section != SECTION_CE_INDEX) message << read.result;
        return read.result;
    }
    // A short read counts as a failure even if the handler reports success. Results such as
    // E_NOT_FOUND also become E_FAILURE here, so a caller cannot mistake them for a missing key.
    if (read.result != E_SUCCESS || read.transferred != span.size) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, kLong[section])
            << span << read.transferred << span.size << read.result;
        return E_FAILURE;
    }
    return E_SUCCESS;
}

ResultCode EncodingTable::LoadPageTable(Section section, Span span, uint32_t keySize, uint32_t pages,
                                        std::vector<uint8_t>* keyBuffer, std::vector<PageIndexEntry>* table) {
    // Checked before the buffers are sized, so a span beyond the table never leads to an
    // allocation.
    if (!SpanWithin(span, m_totalSize)) return E_INTERNAL_DATA_ERROR;
    std::vector<uint8_t> bytes;
    std::vector<PageIndexEntry> entries;
    try {
        bytes.resize(span.size);
        entries.resize(pages);
    } catch (const std::bad_alloc&) {
        return E_FAILURE;
    }
    const ResultCode read = ReadSection(section, span, bytes.data());
    if (read != E_SUCCESS) return read;
    const uint32_t stride = keySize + kDigestSize;
    for (uint32_t i = 0; i < pages; ++i) {
        // Each entry is a first key followed by the digest of its page; with 16-byte keys, entry 2
        // starts at byte 64.
        const uint8_t* entry = bytes.data() + uint64_t{i} * stride;
        entries[i].firstKey = KeyRef{entry, keySize};
        entries[i].digest = entry + keySize;
        // First keys must rise strictly. FindPage's binary search depends on it, and a repeated
        // key is refused as well.
        if (i > 0 && CompareKeys(entries[i - 1].firstKey.data, keySize, entry, keySize) >= 0) {
            return E_INTERNAL_DATA_ERROR;
        }
    }
    // The views point into the buffer's heap block, which the swap keeps in place.
    keyBuffer->swap(bytes);
    table->swap(entries);
    return E_SUCCESS;
}

ResultCode EncodingTable::LoadCEPageTable() {
    return LoadPageTable(SECTION_CE_INDEX, m_ceIndexSpan, m_cKeySize, m_numCEKeyPages, &m_ceKeyPageTableKeyBuffer,
                         &m_ceKeyPageTable);
}

ResultCode EncodingTable::LoadESpecTables() {
    // The quick path once the tables are loaded. The acquire pairs with the release store at the
    // end, so a thread that sees true also sees the filled tables.
    if (m_eTablesLoaded.load(std::memory_order_acquire)) return E_SUCCESS;
    std::lock_guard<std::mutex> guard(m_eTablesLock);
    // Another thread may have finished loading while this one waited for the lock.
    if (m_eTablesLoaded.load(std::memory_order_relaxed)) return E_SUCCESS;
    std::vector<char> table;
    try {
        table.resize(m_eSpecTableSpan.size);
    } catch (const std::bad_alloc&) {
        return E_FAILURE;
    }
    ResultCode result = ReadSection(SECTION_ESPEC_TABLE, m_eSpecTableSpan, reinterpret_cast<uint8_t*>(table.data()));
    if (result != E_SUCCESS) return result;
    // The closing zero keeps strlen inside the buffer for the last string.
    if (table.empty() || table.back() != '\0') return E_INTERNAL_DATA_ERROR;
    std::vector<const char*> strings;
    for (size_t at = 0; at < table.size();) {
        const size_t length = std::strlen(table.data() + at);
        if (length == 0) return E_INTERNAL_DATA_ERROR;
        // The position in this list is the E-spec number used by the E pages. The bytes "z", 0,
        // "n", 0 give number 0 at offset 0 and number 1 at offset 2.
        strings.push_back(table.data() + at);
        at += length + 1;
    }
    result = LoadPageTable(SECTION_E_INDEX, m_eIndexSpan, m_eKeySize, m_numEKeyPages, &m_eKeyPageTableKeyBuffer,
                           &m_eKeyPageTable);
    if (result != E_SUCCESS) return result;
    // The pointers in strings stay valid, because swapping vectors moves ownership of the heap
    // block and not the bytes.
    m_eSpecTable.swap(table);
    m_eSpecs.swap(strings);
    // Set last, and only on success, so after a failed load the next call tries again.
    m_eTablesLoaded.store(true, std::memory_order_release);
    return E_SUCCESS;
}

ResultCode EncodingTable::LoadOwnESpec() {
    // Sized from the span the header left over; ReadSection fills it in place, and m_eSpec changes
    // only on success.
    std::string text(m_ownESpecSpan.size, '\0');
    const ResultCode result =
        ReadSection(SECTION_OWN_ESPEC, m_ownESpecSpan, reinterpret_cast<uint8_t*>(text.data()));
    if (result != E_SUCCESS) return result;
    m_eSpec.swap(text);
    return E_SUCCESS;
}

// ---- pages ----

int64_t EncodingTable::FindPage(const std::vector<PageIndexEntry>& table, const Key& key) {
    // The first page whose first key is above the key; the one before it holds the key.
    size_t low = 0;
    size_t high = table.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        // Equality moves right, so a key that equals a page's first key lands on that page. With
        // first keys 10, 20 and 30, key 25 ends at low = 2 and gives page 1.
        if (CompareKeys(table[mid].firstKey.data, table[mid].firstKey.size, key.data, key.size) <= 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    // Gives -1 when the key sorts before the first page, which means that it is not in the table.
    return static_cast<int64_t>(low) - 1;
}

ResultCode EncodingTable::ReadPage(SpareBuffer& spare, uint64_t pageOffset, uint32_t pageSize,
                                   const PageIndexEntry& index, std::unique_ptr<uint8_t[]>* page) {
    {
        // Taking the buffer leaves the spare empty, so two lookups never share one; the second
        // allocates its own. Each spare serves one kind of page, so its buffer already has the
        // right size.
        std::lock_guard<std::mutex> guard(spare.lock);
        *page = std::move(spare.buffer);
    }
    if (!*page) page->reset(new (std::nothrow) uint8_t[pageSize]);
    if (!*page) return E_FAILURE;
    const Span span{pageOffset, pageSize};
    const QueryResult read = Query(QueryParams::QUERY_READ, span, page->get(), kOptionPage, m_contentKey);
    if (read.result == E_DATA_ERROR || read.result == E_CANCEL) return read.result;
    // A short page fails here, before the digest check, so it does not cause a drop request.
    if (read.result != E_SUCCESS || read.transferred != pageSize) return E_FAILURE;
    // On failure the buffer stays with the caller, who frees it by returning; only scanned pages
    // go back to the spare.
    return VerifyPage(span, page->get(), index.digest);
}

void EncodingTable::ReturnPage(SpareBuffer& spare, std::unique_ptr<uint8_t[]> page) {
    // Declared before the guard and so destroyed after it, which means an older buffer is freed
    // once the lock has been released.
    std::unique_ptr<uint8_t[]> previous;
    std::lock_guard<std::mutex> guard(spare.lock);
    previous = std::move(spare.buffer);
    spare.buffer = std::move(page);
}

ResultCode EncodingTable::VerifyPage(Span span, const uint8_t* page, const uint8_t* expected) {
    uint8_t digest[kDigestSize];
    // Hashes the full page, padding included, and compares it with the digest from the page index.
    qdl_md5(digest, page, static_cast<uint32_t>(span.size));
    if (std::memcmp(digest, expected, kDigestSize) == 0) return E_SUCCESS;

    // A write query without data asks the handler to drop the stored span. If that fails it is
    // only logged, and the caller gets E_DATA_ERROR either way.
    const QueryResult drop = Query(QueryParams::QUERY_WRITE, span, nullptr, kOptionDrop, m_contentKey);
    if (drop.result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to invalidate bad page %s: %s")
            << span << drop.result;
    }
    char spanText[64];
    std::snprintf(spanText, sizeof spanText, "{offset=%" PRIu64 ",size=%" PRIu64 "}", span.offset, span.size);
    // These strings are named variables because the message is given raw pointers into them.
    const std::string key = m_contentKey.ToHexString();
    const std::string hash1 = Hex(expected, kDigestSize);
    const std::string hash2 = Hex(digest, kDigestSize);
    qdl::Diag::AnalyticMessage(qdl::Diag::LEVEL_INFO, kChannel, __FILE__, __LINE__, "|action=make_non_resident%s%s%s%s")
        << qdl::Diag::Field("key", key.c_str()) << qdl::Diag::Field("span", spanText)
        << qdl::Diag::Field("hash1", hash1.c_str()) << qdl::Diag::Field("hash2", hash2.c_str());
    return E_DATA_ERROR;
}

// ---- lookups ----

ResultCode EncodingTable::GetEKeys(const Key& contentKey, uint64_t* contentSize, Key* encodedKeys, uint32_t capacity,
                                   uint32_t* count) {
    if (capacity > 0 && !encodedKeys) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Couldn't support the Null eKeys");
        return E_INVALID_ARGUMENT;
    }
    // Comes before the key size check, so a fixed entry is found even if its content key has
    // another length than the table's keys.
    if (FixedEntry* fixed = FindFixedByContent(contentKey)) {
        *count = 1;
        if (capacity > 0) encodedKeys[0] = fixed->encodedKey;
        *contentSize = fixed->contentSize;
        return E_SUCCESS;
    }
    if (contentKey.size != m_cKeySize) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "Key size is mismatched for getting eKeys: %d!=%d(CKey: %s)")
            << static_cast<unsigned int>(contentKey.size) << m_cKeySize << contentKey;
        return E_INVALID_ARGUMENT;
    }
    if (m_contentKey.IsEmpty()) return E_NOT_FOUND;
    if (FindCachedEKeys(contentKey, contentSize, encodedKeys, capacity, count)) return E_SUCCESS;

    // The page index is set up in Create and only read here, so this search takes no lock.
    const int64_t pageIndex = FindPage(m_ceKeyPageTable, contentKey);
    if (pageIndex < 0) {
        *count = 0;
        return E_NOT_FOUND;
    }
    std::unique_ptr<uint8_t[]> page;
    ResultCode result = ReadPage(m_spareCEPage, m_cePagesOffset + uint64_t(pageIndex) * m_cePageSize, m_cePageSize,
                                 m_ceKeyPageTable[pageIndex], &page);
    if (result != E_SUCCESS) return result;

    result = E_NOT_FOUND;
    // Filled beside the caller's array, so that the cache gets its own list.
    Key found[kMaxCachedKeys];
    uint32_t foundCount = 0;
    uint64_t foundSize = 0;
    for (uint32_t at = 0; at < m_cePageSize;) {
        const uint8_t* entry = page.get() + at;
        const uint32_t n = entry[0];
        // An entry holds at least one encoded key, so a count of 0 marks the padding after the
        // last entry.
        if (n == 0) break;
        const uint64_t length = 1 + kSizeBytes + m_cKeySize + uint64_t{n} * m_eKeySize;
        // Checked before the key is touched, so a wrong count cannot lead the scan past the page.
        // An entry with 16-byte keys and two encoded keys is 1 + 5 + 16 + 32 = 54 bytes long.
        if (length > m_cePageSize - at) {
            result = E_INTERNAL_DATA_ERROR;
            break;
        }
        const uint8_t* key = entry + 1 + kSizeBytes;
        if (KeyEquals(contentKey, key, m_cKeySize)) {
            foundCount = n;
            foundSize = ReadBigEndian(entry + 1, kSizeBytes);
            const uint8_t* keys = key + m_cKeySize;
            for (uint32_t i = 0; i < n; ++i) {
                const Key encoded(keys + uint64_t{i} * m_eKeySize, m_eKeySize);
                // Copies no more than fit, while the count still reports all of them. With a
                // capacity of 1 and three keys, the caller gets the first key and a count of 3.
                if (i < capacity) encodedKeys[i] = encoded;
                if (i < kMaxCachedKeys) found[i] = encoded;
            }
            result = E_SUCCESS;
            break;
        }
        at += static_cast<uint32_t>(length);
    }
    // The page goes back even after a failed scan, so the next lookup can use the buffer again.
    ReturnPage(m_spareCEPage, std::move(page));
    if (result != E_SUCCESS) return result;
    *count = foundCount;
    *contentSize = foundSize;
    // Only complete lists are cached. One the caller had no room for, or longer than a slot, is
    // read from its page each time.
    if (foundCount <= capacity && foundCount <= kMaxCachedKeys) CacheEKeys(contentKey, foundSize, found, foundCount);
    return E_SUCCESS;
}

ResultCode EncodingTable::GetEKey(const Key& contentKey, Key* encodedKey) {
    uint64_t size = 0;
    uint32_t count = 0;
    // An entry with several encoded keys gives its first one, and still succeeds.
    return GetEKeys(contentKey, &size, encodedKey, 1, &count);
}

ResultCode EncodingTable::GetESpec(const Key& encodedKey, char* text, uint32_t capacity, uint32_t* length,
                                   uint64_t* encodedSize) {
    if (capacity > 0 && !text) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "eSpec is Null");
        return E_INVALID_ARGUMENT;
    }
    // The size is 0 until a header has been read or a fixed entry added, so there is nothing to
    // compare with yet.
    if (m_eKeySize == 0) return E_NOT_AVAILABLE;
    if (encodedKey.size != m_eKeySize) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "Key size is mismatched for getting eSpec - %d!=%d")
            << static_cast<unsigned int>(encodedKey.size) << m_eKeySize;
        return E_INVALID_ARGUMENT;
    }
    const auto answer = [&](const char* eSpec) {
        const uint32_t textLength = static_cast<uint32_t>(std::strlen(eSpec));
        *length = textLength;
        // The terminator needs room too: "z" has length 1 and takes a capacity of 2. The length is
        // set before this test, so a caller can ask with capacity 0 and a null text, then call
        // again with enough room.
        if (uint64_t{textLength} + 1 > capacity) return E_INSUFFICIENT_CAPACITY;
        std::memcpy(text, eSpec, textLength + 1);
        return E_SUCCESS;
    };
    if (FixedEntry* fixed = FindFixedByEncoded(encodedKey)) {
        *encodedSize = fixed->encodedSize;
        // The size has been handed out already, so GetESize can still use it when the text is
        // unknown.
        if (!fixed->eSpec) return E_NOT_AVAILABLE;
        return answer(fixed->eSpec.get());
    }
    if (m_contentKey.IsEmpty()) return E_NOT_FOUND;
    ResultCode result = LoadESpecTables();
    if (result != E_SUCCESS) return result;

    const int64_t pageIndex = FindPage(m_eKeyPageTable, encodedKey);
    if (pageIndex < 0) return E_NOT_FOUND;
    std::unique_ptr<uint8_t[]> page;
    result = ReadPage(m_spareEPage, m_ePagesOffset + uint64_t(pageIndex) * m_ePageSize, m_ePageSize,
                      m_eKeyPageTable[pageIndex], &page);
    if (result != E_SUCCESS) return result;

    result = E_NOT_FOUND;
    const uint32_t stride = m_eKeySize + 4 + kSizeBytes;
    // Goes on while a whole entry fits. With a 25-byte stride in a 4096-byte page the last one
    // starts at 4050; at 4075 only 21 bytes are left. That also ends a page that is too full for
    // an end mark.
    for (uint32_t at = 0; m_ePageSize - at >= stride; at += stride) {
        const uint8_t* entry = page.get() + at;
        const uint64_t number = ReadBigEndian(entry + m_eKeySize, 4);
        // Tested before the range check, which would otherwise report the end mark as a bad
        // number.
        if (number == kNoESpec) break;
        // Applies to every entry passed on the way, so a bad number ahead of the wanted key fails
        // the lookup.
        if (number >= m_eSpecs.size()) {
            result = E_INTERNAL_DATA_ERROR;
            break;
        }
        if (KeyEquals(encodedKey, entry, m_eKeySize)) {
            *encodedSize = ReadBigEndian(entry + m_eKeySize + 4, kSizeBytes);
            result = answer(m_eSpecs[number]);
            break;
        }
    }
    ReturnPage(m_spareEPage, std::move(page));
    return result;
}

ResultCode EncodingTable::GetESize(const Key& encodedKey, uint64_t* encodedSize) {
    *encodedSize = 0;
    uint32_t length = 0;
    const ResultCode result = GetESpec(encodedKey, nullptr, 0, &length, encodedSize);
    // With no room for text, a found entry always ends in E_INSUFFICIENT_CAPACITY, and a fixed
    // entry without text in E_NOT_AVAILABLE. The size has been filled in by then, so both count as
    // success.
    return result == E_INSUFFICIENT_CAPACITY || result == E_NOT_AVAILABLE ? E_SUCCESS : result;
}

// ---- cache and fixed entries ----

bool EncodingTable::FindCachedEKeys(const Key& contentKey, uint64_t* contentSize, Key* encodedKeys, uint32_t capacity,
                                    uint32_t* count) {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    for (const CachedLookup& slot : m_cache) {
        // Stamp 0 marks a slot that has never been filled. A hit does not renew the stamp, so a
        // slot's age counts from when it was stored.
        if (slot.stamp == 0 || slot.contentKey != contentKey) continue;
        *contentSize = slot.contentSize;
        *count = slot.count;
        // The count above is the full number even if the caller has room for fewer.
        for (uint32_t i = 0; i < std::min(slot.count, capacity); ++i) encodedKeys[i] = slot.encodedKeys[i];
        return true;
    }
    return false;
}

void EncodingTable::CacheEKeys(const Key& contentKey, uint64_t contentSize, const Key* encodedKeys, uint32_t count) {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    // Raised before use, so the first stamp is 1 and a filled slot does not look empty.
    ++m_cacheCounter;
    CachedLookup* target = nullptr;
    for (CachedLookup& slot : m_cache) {
        // Another thread may have stored the same key since this lookup missed; a second copy
        // would waste a slot.
        if (slot.stamp != 0 && slot.contentKey == contentKey) return;
        if (slot.stamp == 0 && !target) target = &slot;
    }
    if (!target) {
        target = &m_cache[0];
        for (CachedLookup& slot : m_cache) {
            // With no empty slot the oldest is replaced: of the stamps 5, 3 and 4, the slot with 3
            // goes.
            if (slot.stamp < target->stamp) target = &slot;
        }
    }
    target->contentKey = contentKey;
    target->contentSize = contentSize;
    // The caller makes sure that count is at most kMaxCachedKeys, the room in a slot.
    for (uint32_t i = 0; i < count; ++i) target->encodedKeys[i] = encodedKeys[i];
    target->count = count;
    target->stamp = m_cacheCounter;
}

EncodingTable::FixedEntry* EncodingTable::FindFixedByContent(const Key& contentKey) {
    for (uint32_t i = 0; i < m_numFixed; ++i) {
        // The pointer leads into m_fixed itself, so a caller such as UpdateSizes can change the
        // entry through it.
        if (m_fixed[i].contentKey == contentKey) return &m_fixed[i];
    }
    return nullptr;
}

EncodingTable::FixedEntry* EncodingTable::FindFixedByEncoded(const Key& encodedKey) {
    for (uint32_t i = 0; i < m_numFixed; ++i) {
        if (m_fixed[i].encodedKey == encodedKey) return &m_fixed[i];
    }
    return nullptr;
}

bool EncodingTable::SetFixedESpec(FixedEntry& entry, const char* eSpec) {
    // Null means no new text: a text set earlier stays, and the call succeeds.
    if (!eSpec) return true;
    const size_t length = std::strlen(eSpec);
    // The entry owns its copy, so the caller's string may go away afterwards.
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (!copy) return false;
    std::memcpy(copy.get(), eSpec, length + 1);
    entry.eSpec = std::move(copy);
    return true;
}

bool EncodingTable::AddEntry(const Key& contentKey, const Key& encodedKey, uint64_t contentSize, uint64_t encodedSize,
                             const char* eSpec) {
    // Before a header is read, the first entry sets the encoded key size that the others must
    // match. The header's value replaces it later.
    if (m_eKeySize == 0) m_eKeySize = encodedKey.size;
    if (encodedKey.size != m_eKeySize) return false;
    FixedEntry* entry = FindFixedByContent(contentKey);
    if (!entry) {
        // Only a new content key needs a free slot; a known one is updated in place even when the
        // array is full. No lock guards these entries, so additions must not overlap with lookups
        // on other threads.
        if (m_numFixed == kFixedEntries) return false;
        entry = &m_fixed[m_numFixed++];
        entry->contentKey = contentKey;
    }
    entry->encodedKey = encodedKey;
    entry->contentSize = contentSize;
    entry->encodedSize = encodedSize;
    // The keys and sizes are already stored at this point, so false here means that only the text
    // is missing.
    return SetFixedESpec(*entry, eSpec);
}

}  // namespace vesp
