// Encoding tables for tests: the writer side of the "EN" form (pages, page indexes with their
// digests, E-spec table) and a memory handler that journals the queries the table sends.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qdl_md5.h"
#include "foundation/ref_counted.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"
#include "qdl_vesp/source/tools/manifest_fixtures_for_tests.h"

namespace vesp::test {

// 16-byte keys that sort by id: content keys start 0xC0, encoded keys 0xE0.
inline Key CKey(uint8_t id) {
    // The id goes in the last byte, so keys of one kind differ only there and CKey(1) sorts before
    // CKey(2).
    Bytes bytes(16, 0xC0);
    bytes[15] = id;
    return Key(bytes.data(), 16);
}
inline Key EKey(uint8_t id) {
    Bytes bytes(16, 0xE0);
    bytes[15] = id;
    return Key(bytes.data(), 16);
}

// Describes a table as plain lists that a test fills in; Build turns them into bytes. The offset
// helpers compute where Build puts the C/E parts, so a test can damage or query an exact spot.
// They have to change together with Build.
struct EncodingFixture {
    struct CE {
        Key cKey;
        uint64_t size;
        std::vector<Key> eKeys;
    };
    struct E {
        Key eKey;
        // An index into eSpecs, counted from 0. Build does not check it, so a test can write a
        // number that is out of range.
        uint32_t eSpec;
        uint64_t size;
    };

    std::vector<std::string> eSpecs;
    std::string ownESpec;
    std::vector<std::vector<CE>> cePages;  // each page's entries, keys rising
    std::vector<std::vector<E>> ePages;
    uint16_t pageKiB = 4;

    uint64_t PageSize() const { return uint64_t{pageKiB} * 1024; }
    uint64_t ESpecTableSize() const {
        uint64_t size = 0;
        // The extra byte is each string's terminating zero, which Build writes as well.
        for (const std::string& s : eSpecs) size += s.size() + 1;
        return size;
    }
    // 22 is the header's length: 5 bytes of mark, version and key sizes, 2 + 2 for page sizes, 4 +
    // 4 for page counts, a zero byte and 4 for the E-spec table size.
    uint64_t CEIndexOffset() const { return 22 + ESpecTableSize(); }
    // An index entry takes 32 bytes, a 16-byte first key and a 16-byte digest. With two pages,
    // page 1 starts 64 + 4096 bytes after the index offset at the default page size.
    uint64_t CEPageOffset(size_t page) const { return CEIndexOffset() + cePages.size() * 32 + page * PageSize(); }
    uint64_t CEPageUsed(size_t page) const {
        uint64_t used = 0;
        // Count byte, 5-byte size, content key, then the encoded keys: an entry with two of them
        // takes 1 + 5 + 16 + 32 = 54 bytes.
        for (const CE& e : cePages[page]) used += 1 + 5 + 16 + 16 * e.eKeys.size();
        return used;
    }

    static void Put(Bytes& out, uint64_t value, int bytes) { PutBE(out, value, bytes); }
    static void PutKey(Bytes& out, const Key& key) { out.insert(out.end(), key.data, key.data + key.size); }
    // The zeros also end a C/E page, because the reader stops at a count of 0. A page that is too
    // long would be cut, so its entries have to fit.
    void PadPage(Bytes& page) const { page.resize(PageSize(), 0); }

    Bytes Build() const {
        std::vector<Bytes> ce, e;
        for (const auto& entries : cePages) {
            Bytes page;
            for (const CE& entry : entries) {
                page.push_back(static_cast<uint8_t>(entry.eKeys.size()));
                Put(page, entry.size, 5);
                PutKey(page, entry.cKey);
                for (const Key& k : entry.eKeys) PutKey(page, k);
            }
            PadPage(page);
            ce.push_back(page);
        }
        for (const auto& entries : ePages) {
            Bytes page;
            for (const E& entry : entries) {
                PutKey(page, entry.eKey);
                Put(page, entry.eSpec, 4);
                Put(page, entry.size, 5);
            }
            // The end mark: an E-spec number of all ones.
            if (page.size() + 25 <= PageSize()) {
                // Written only if a whole 25-byte entry still fits. In a 4096-byte page 163
                // entries take 4075 bytes and leave 21, so there is no mark and the reader stops
                // for lack of space.
                page.insert(page.end(), 16, 0);
                Put(page, 0xFFFFFFFFu, 4);
                Put(page, 0, 5);
            }
            PadPage(page);
            e.push_back(page);
        }
        Bytes out = {'E', 'N', 1, 16, 16};
        Put(out, pageKiB, 2);
        Put(out, pageKiB, 2);
        Put(out, ce.size(), 4);
        Put(out, e.size(), 4);
        out.push_back(0);
        Put(out, ESpecTableSize(), 4);
        for (const std::string& s : eSpecs) out.insert(out.end(), s.c_str(), s.c_str() + s.size() + 1);
        // Writes one index and then its pages, which is the order the reader computes its offsets
        // from.
        const auto index = [&](const std::vector<Bytes>& pages, const auto& entries, auto firstKey) {
            for (size_t i = 0; i < pages.size(); ++i) {
                // Reads the page's first entry, so a page in the lists must not be empty.
                PutKey(out, firstKey(entries[i].front()));
                uint8_t digest[16];
                // The digest covers the padded page, since the reader hashes the full page size.
                qdl_md5(digest, pages[i].data(), static_cast<uint32_t>(pages[i].size()));
                out.insert(out.end(), digest, digest + 16);
            }
            for (const Bytes& page : pages) out.insert(out.end(), page.begin(), page.end());
        };
        index(ce, cePages, [](const CE& entry) { return entry.cKey; });
        index(e, ePages, [](const E& entry) { return entry.eKey; });
        // Written without a terminator; the reader takes all bytes after the last page as this
        // text.
        out.insert(out.end(), ownESpec.begin(), ownESpec.end());
        return out;
    }
};

// A memory handler over a copy of the bytes that journals every query.
class RecordingHandler : public IQueryHandler {
public:
    explicit RecordingHandler(const Bytes& bytes) {
        // Asks for at least one byte, because malloc(0) may return null.
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
        m_memory = new MemoryBufferHandler(copy, bytes.size());
    }

    QueryResult Execute(const QueryParams& params) override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Recorded before failWith is looked at, so failed queries count too. The lock is let
            // go before the query is passed on.
            m_queries.push_back(params);
        }
        if (failWith != E_SUCCESS) {
            QueryResult failed;
            failed.result = failWith;
            return failed;
        }
        return m_memory->Execute(params);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_queries.size();
    }
    // Write queries without data: requests to drop a stored span.
    size_t Drops() {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const QueryParams& q : m_queries) n += (q.flags & QueryParams::QUERY_WRITE) && !q.data;
        return n;
    }
    std::vector<QueryParams> Queries() {
        std::lock_guard<std::mutex> guard(m_lock);
        // A copy, so a test can walk through it while other threads still add queries.
        return m_queries;
    }
    uint64_t Size() const { return m_memory->Size(); }
    uint8_t* Buffer() const { return m_memory->Buffer(); }

    // Every query fails with this result when it is not E_SUCCESS.
    ResultCode failWith = E_SUCCESS;

private:
    Velmora::Lock::RefPtr<MemoryBufferHandler> m_memory;
    std::mutex m_lock;
    std::vector<QueryParams> m_queries;
};

}  // namespace vesp::test
