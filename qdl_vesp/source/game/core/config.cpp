/*
 * Parses "name = value" configuration text into the build and CDN configuration structures.
 * LineReader splits the text into entries, FindValue scans them for a name, and the Config
 * functions cut the value into strings, keys or numbers. BuildConfig::Parse and CdnConfig::Parse
 * drive those through Reader, which carries the text and the key and channel for messages. Nothing
 * is indexed or cached: each lookup walks the text again from its start, so the order of lines
 * does not matter, except that the first of two lines with the same name wins.
 */
#include "qdl_vesp/include/game/vesp/config.h"

#include <cstring>
#include <string>

#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/text_utils.h"

namespace vesp {

namespace {

// The ranges are spelled out in ASCII, so neither the C locale nor bytes above 127 can widen what
// a name may hold.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// One "name = value" line of the text, trimmed.
struct Entry {
    // Both pointers lead into the caller's text and are not NUL-terminated, so use them with their
    // lengths and only while the text lives.
    const char* name;
    size_t nameLength;
    const char* value;
    size_t valueLength;
};

// Walks the lines: 1 with the next entry, 0 at the end, -1 at a malformed line.
class LineReader {
public:
    LineReader(const char* text, size_t length) : m_at(text), m_end(text + length) {}

    int Next(Entry* entry) {
        while (m_at < m_end) {
            const char* lineEnd = static_cast<const char*>(std::memchr(m_at, '\n', m_end - m_at));
            // The last line may end without a newline; it then runs to the end of the text.
            if (!lineEnd) lineEnd = m_end;
            const char* begin = m_at;
            const char* end = lineEnd;
            // Moves on before the line is judged, so skipping a blank line or returning early
            // still leaves the reader at the next line.
            m_at = lineEnd < m_end ? lineEnd + 1 : m_end;
            while (begin < end && qdl::IsSpace(*begin)) ++begin;
            while (end > begin && qdl::IsSpace(end[-1])) --end;
            // A '#' marks a comment only as the first character after the indent. In "a = 1 # x"
            // it belongs to the value, which then has the three items "1", "#" and "x".
            if (begin == end || *begin == '#') continue;
            const char* p = begin;
            while (p < end && IsNameChar(*p)) ++p;
            if (p == begin) return -1;
            entry->name = begin;
            entry->nameLength = static_cast<size_t>(p - begin);
            while (p < end && qdl::IsSpace(*p)) ++p;
            // Only whitespace may stand between the name and '=', so "my name = 1" is malformed:
            // the name ends after "my" and the next character is 'n'.
            if (p == end || *p != '=') return -1;
            ++p;
            while (p < end && qdl::IsSpace(*p)) ++p;
            // The value may be empty: "root =" is a well-formed entry of length 0, which counts as
            // found but has no items.
            entry->value = p;
            entry->valueLength = static_cast<size_t>(end - p);
            return 1;
        }
        return 0;
    }

private:
    const char* m_at;
    const char* m_end;
};

// Items of a value: runs of non-whitespace.
template <class F>
uint32_t ForEachItem(const char* value, size_t length, F&& visit) {
    const char* p = value;
    const char* end = value + length;
    uint32_t count = 0;
    while (p < end) {
        while (p < end && qdl::IsSpace(*p)) ++p;
        const char* item = p;
        while (p < end && !qdl::IsSpace(*p)) ++p;
        if (p > item) {
            if (!visit(item, static_cast<size_t>(p - item))) return count;
            ++count;
        }
    }
    return count;
}

bool ItemToKey(const char* item, size_t length, Key* key) {
    // Two digits make one byte, so "abc" is refused here before any of it is parsed.
    if (length & 1) return false;
    return key->ParseHex(item, static_cast<uint32_t>(length)) != 0;
}

// format must hold exactly one string placeholder, which receives name.
void ConfigError(const char* format, const char* name) {
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "Config", __FILE__, __LINE__, format) << name;
}

}  // namespace

namespace Config {

// Returns 1 with the first entry of that name, 0 when the text ends without it, and -1 when a
// malformed line comes first. Malformed lines behind the match go unnoticed. value and valueLength
// may be null and are written only on 1.
int FindValue(const char* text, size_t length, const char* name, const char** value, size_t* valueLength) {
    LineReader reader(text, length);
    Entry entry;
    const size_t nameLength = name ? std::strlen(name) : 0;
    for (;;) {
        const int next = reader.Next(&entry);
        if (next <= 0) return next;
        // A null name matches no entry, so the loop runs until the end or a malformed line;
        // IsValid relies on that. Comparing lengths first keeps "patch" from matching
        // "patch-size".
        if (!name || entry.nameLength != nameLength || std::memcmp(entry.name, name, nameLength) != 0) continue;
        if (value) *value = entry.value;
        if (valueLength) *valueLength = entry.valueLength;
        return 1;
    }
}

bool IsValid(const char* text, size_t length) { return FindValue(text, length, nullptr, nullptr, nullptr) == 0; }

// An absent name, an empty value and a malformed line ahead of the name all give 0; use FindValue
// to tell them apart.
uint32_t CountValues(const char* text, size_t length, const char* name) {
    const char* value;
    size_t valueLength;
    if (FindValue(text, length, name, &value, &valueLength) != 1) return 0;
    return ForEachItem(value, valueLength, [](const char*, size_t) { return true; });
}

// Copies the first n items into buffer, each NUL-terminated, and points items at the copies, so
// these live as long as buffer. Returns 0 when the name is absent and -1 for a malformed line, too
// few items or too small a buffer; after -1, items and buffer may be partly filled.
int GetValues(const char* text, size_t length, const char* name, const char** items, uint32_t n, char* buffer,
              size_t bufferSize) {
    const char* value;
    size_t valueLength;
    const int found = FindValue(text, length, name, &value, &valueLength);
    if (found != 1) return found;
    size_t used = 0;
    uint32_t copied = 0;
    bool fits = true;
    ForEachItem(value, valueLength, [&](const char* item, size_t itemLength) {
        // Items beyond the first n are ignored, not an error.
        if (copied == n) return false;
        // The extra byte is for the terminator: "ab cde" with n = 2 needs 3 + 4 = 7 bytes.
        if (used + itemLength + 1 > bufferSize) {
            fits = false;
            return false;
        }
        std::memcpy(buffer + used, item, itemLength);
        buffer[used + itemLength] = '\0';
        items[copied++] = buffer + used;
        used += itemLength + 1;
        return true;
    });
    return fits && copied == n ? 1 : -1;
}

// Follows the same 1, 0 and -1 scheme as GetValues. A name with an empty value gives -1 when n is
// above 0, since fewer than n keys were read. Items after the first n are not checked, so bad text
// there passes.
int GetKeys(const char* text, size_t length, const char* name, Key* keys, uint32_t n) {
    const char* value;
    size_t valueLength;
    const int found = FindValue(text, length, name, &value, &valueLength);
    if (found != 1) return found;
    uint32_t read = 0;
    bool bad = false;
    ForEachItem(value, valueLength, [&](const char* item, size_t itemLength) {
        if (read == n) return false;
        if (!ItemToKey(item, itemLength, &keys[read])) {
            bad = true;
            return false;
        }
        ++read;
        return true;
    });
    return !bad && read == n ? 1 : -1;
}

// False only for an item that is not a key, and out is then empty. An absent name, an empty value
// and a malformed line ahead of the name all return true with an empty list, so callers that must
// tell these apart check the text with IsValid first.
bool GetKeyList(const char* text, size_t length, const char* name, std::vector<Key>* out) {
    out->clear();
    const char* value;
    size_t valueLength;
    if (FindValue(text, length, name, &value, &valueLength) != 1) return true;
    bool bad = false;
    ForEachItem(value, valueLength, [&](const char* item, size_t itemLength) {
        Key key;
        if (!ItemToKey(item, itemLength, &key)) {
            bad = true;
            return false;
        }
        out->push_back(key);
        return true;
    });
    if (!bad) return true;
    out->clear();
    ConfigError("bad '%s' keys in build configuration", name);
    return false;
}

bool GetU64List(const char* text, size_t length, const char* name, std::vector<uint64_t>* out) {
    out->clear();
    const char* value;
    size_t valueLength;
    if (FindValue(text, length, name, &value, &valueLength) != 1) return true;
    // The items were read through a scratch area of 20 bytes per item; longer item texts have
    // always been refused.
    size_t needed = 0;
    const uint32_t count = ForEachItem(value, valueLength, [&](const char*, size_t itemLength) {
        needed += itemLength + 1;
        return true;
    });
    // The limit is on the sum, not on each item. A single 20-digit item needs 21 bytes against 20
    // and is refused, while the same item beside a 1-digit one needs 21 + 2 = 23 against 40 and
    // passes.
    if (needed > 20ull * count) {
        ConfigError("bad '%s' in build configuration", name);
        return false;
    }
    bool bad = false;
    ForEachItem(value, valueLength, [&](const char* item, size_t itemLength) {
        uint64_t number = 0;
        // No leading digit, or more than fits 64 bits: never a size worth reading.
        if (qdl::ParseU64N(&number, item, itemLength) == 0) {
            bad = true;
            return false;
        }
        out->push_back(number);
        return true;
    });
    if (!bad) return true;
    out->clear();
    ConfigError("invalid field '%s' in build configuration", name);
    return false;
}

}  // namespace Config

namespace {

// Binds one configuration text to its key and log channel. It copies neither text nor key, so both
// must outlive it.
class Reader {
public:
    Reader(const char* text, size_t length, const Key& key, const char* channel)
        : m_text(text), m_length(length), m_key(key), m_channel(channel) {}

    bool Keys(const char* name, std::vector<Key>* out) const { return Config::GetKeyList(m_text, m_length, name, out); }
    bool Numbers(const char* name, std::vector<uint64_t>* out) const {
        return Config::GetU64List(m_text, m_length, name, out);
    }
    // 1 with the first key of the value, 0 when the name is absent, -1 when the value is empty,
    // its first item is no key, or a malformed line comes before the name.
    int OneKey(const char* name, Key* out) const { return Config::GetKeys(m_text, m_length, name, out, 1); }

    // An error naming the configuration; false, for returning.
    bool Error(const char* format) const {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, m_channel, __FILE__, __LINE__, format) << m_key;
        return false;
    }
    void Log(int level, const char* format) const {
        qdl::Diag::LogMessage(level, m_channel, __FILE__, __LINE__, format) << m_key;
    }

    const char* m_text;
    size_t m_length;
    const Key& m_key;
    const char* m_channel;
};

// The first two entries of a list, the second empty (or 0) when the list has one.
template <class T>
void StorePair(const std::vector<T>& list, T out[2]) {
    out[0] = list.size() > 0 ? list[0] : T{};
    out[1] = list.size() > 1 ? list[1] : T{};
}

// Keys with optional sizes ("download", "install"): the first two of each stored; sizes, when
// given, one per key.
bool ReadOptionalPair(const Reader& in, const char* keyName, const char* sizeName, const char* mismatch, Key keys[2],
                      uint64_t sizes[2]) {
    std::vector<Key> keyList;
    std::vector<uint64_t> sizeList;
    if (!in.Keys(keyName, &keyList)) return false;
    StorePair(keyList, keys);
    if (!in.Numbers(sizeName, &sizeList)) return false;
    if (sizeList.empty()) return true;
    StorePair(sizeList, sizes);
    return sizeList.size() == keyList.size() || in.Error(mismatch);
}

}  // namespace

// The object is reset first and filled field by field, so after false it may hold part of the
// configuration. key is used after the reset and must not refer to this object's own configKey.
bool BuildConfig::Parse(const char* text, size_t length, const Key& key) {
    *this = BuildConfig{};
    const Reader in(text, length, key, "BuildConfig");
    // The list readers below treat a malformed line as an absent name. Checking the whole text
    // first makes an empty list mean that the name is absent or has no items.
    if (!Config::IsValid(text, length)) return in.Error("invalid build configuration '%s'");

    std::vector<Key> keys;
    std::vector<uint64_t> sizes;
    if (!in.Keys("root", &keys)) return false;
    if (keys.empty()) return in.Error("missing 'root' key in build configuration '%s'");
    root = keys[0];

    if (!in.Keys("patch", &keys)) return false;
    // "patch-size" is mandatory once "patch" has keys, and "patch-config" is looked up only then.
    if (!keys.empty()) {
        StorePair(keys, patch);
        if (!in.Numbers("patch-size", &sizes)) return false;
        if (sizes.empty()) return in.Error("missing 'patch-size' in build configuration '%s'");
        StorePair(sizes, patchSize);
        if (sizes.size() != keys.size()) {
            return in.Error("invalid combination with 'patch' and 'patch-size' in build configuration '%s'");
        }
        // Reuses keys, so the count comparison with the patch sizes has to come before this.
        if (!in.Keys("patch-config", &keys)) return false;
        if (!keys.empty()) patchConfig = keys[0];
    }

    if (!ReadOptionalPair(in, "download", "download-size",
                          "invalid combination with 'download' and 'download-size' in build configuration '%s'",
                          download, downloadSize)) {
        return false;
    }

    if (!in.Keys("partial-priority", &keys)) return false;
    if (keys.empty()) {
        in.Log(qdl::Diag::LEVEL_NOISE, "No partial-priority manifest key found in build config.");
    } else {
        partialPriority = keys[0];
    }

    if (!ReadOptionalPair(in, "install", "install-size",
                          "invalid combination with 'install' and 'install-size' in build configuration '%s'", install,
                          installSize)) {
        return false;
    }

    if (!in.Keys("encoding", &keys)) return false;
    // No key selects plain-data mode, one key is an error, and from two keys on the first two are
    // stored. In plain-data mode the "vfs-root" fields are not read at all.
    if (keys.empty()) {
        in.Log(qdl::Diag::LEVEL_INFO, "no 'encoding' key in build configuration '%s', selecting plain-data mode");
        plainData = true;
    } else if (keys.size() == 1) {
        return in.Error("unexpected number of 'encoding' keys in build configuration '%s' (should be exactly 2)");
    } else {
        StorePair(keys, encoding);
        const size_t encodingKeys = keys.size();
        if (!in.Numbers("encoding-size", &sizes)) return false;
        // Absent sizes only cause a warning, unlike those of "patch"; encodingSize then stays as
        // the reset left it.
        if (sizes.empty()) {
            in.Log(qdl::Diag::LEVEL_WARNING, "missing encoding table sizes in build configuration '%s'");
        } else if (sizes.size() != encodingKeys) {
            return in.Error("'encoding' and 'encoding-size' are mismatched in build configuration '%s'");
        } else {
            StorePair(sizes, encodingSize);
            // Both lists have the same length here, at least two, so this catches a second size
            // written as 0.
            if (encodingSize[1] == 0) {
                return in.Error(
                    "unexpected number of fields in 'encoding-size' in build configuration '%s' (should be exactly 2)");
            }
        }

        // A vfs-root list that cannot be read leaves its message and counts as absent.
        if (in.Keys("vfs-root", &keys) && !keys.empty()) {
            if (keys.size() < 2) return in.Error("invalid 'vfs-root'");
            // At least two sizes are needed, but their number is not compared with that of the
            // keys; the first two of each are used.
            if (!in.Numbers("vfs-root-size", &sizes) || sizes.size() < 2) return in.Error("invalid 'vfs-root-size");
            StorePair(keys, vfsRoot);
            StorePair(sizes, vfsRootSize);
        }
    }

    // Set last, so configKey takes the given key only when the whole parse succeeded.
    configKey = key;
    return true;
}

// keys must hold count elements, and so must sizes unless it is null. A count of 0 empties both
// lists; a null sizes with a nonzero count replaces the keys and leaves the size list as it was.
void CdnConfig::SetArchives(const Key* keys, const uint64_t* sizes, uint32_t count, bool patch) {
    std::vector<Key>& keyList = patch ? patchArchives : archives;
    std::vector<uint64_t>& sizeList = patch ? patchArchiveIndexSizes : archiveIndexSizes;
    if (count == 0) {
        keyList.clear();
        sizeList.clear();
        return;
    }
    keyList.assign(keys, keys + count);
    if (sizes) sizeList.assign(sizes, sizes + count);
}

// configKey is not set here but only named in messages, so the caller fills it beforehand. There
// is no reset either: most fields whose names are absent keep their earlier values, while
// archiveGroup is emptied.
bool CdnConfig::Parse(const char* text, size_t length) {
    const Reader in(text, length, configKey, "CdnConfig");
    std::vector<Key> keys;
    std::vector<uint64_t> sizes;

    if (!in.Keys("archives", &keys)) return false;
    if (keys.empty()) return in.Error("no archives in CDN configuration '%s'");
    if (!in.Numbers("archives-index-size", &sizes)) return false;
    // Index sizes are optional as a whole, but when given there must be one per archive, since the
    // two lists are matched by position.
    if (!sizes.empty() && sizes.size() != keys.size()) {
        return in.Error("archive keys and sizes are mismatched in CDN configuration '%s'");
    }
    SetArchives(keys.data(), sizes.empty() ? nullptr : sizes.data(), static_cast<uint32_t>(keys.size()), false);

    Key group;
    const int groupFound = in.OneKey("archive-group", &group);
    if (groupFound < 0) return in.Error("'archive-group' key too long in CDN configuration '%s'");
    // An absent group is valid and stored as an empty key; a name with no value was already
    // refused above as -1.
    archiveGroup = groupFound == 1 ? group : Key{};
    if (!in.Numbers("archive-group-index-size", &sizes)) return false;
    if (!sizes.empty()) archiveGroupIndexSize = sizes[0];

    if (!in.Keys("patch-archives", &keys)) return false;
    // The patch group and its index size are looked up only when there are patch archives; a
    // "patch-archive-group" without them is ignored.
    if (!keys.empty()) {
        if (!in.Numbers("patch-archives-index-size", &sizes)) return false;
        if (!sizes.empty() && sizes.size() != keys.size()) {
            return in.Error("patch archive keys and sizes are mismatched in CDN configuration '%s'");
        }
        SetArchives(keys.data(), sizes.empty() ? nullptr : sizes.data(), static_cast<uint32_t>(keys.size()), true);
        const int found = in.OneKey("patch-archive-group", &group);
        if (found < 0) return in.Error("'patch-archive-group' key too long in CDN configuration '%s'");
        patchArchiveGroup = found == 1 ? group : Key{};
        if (!in.Numbers("patch-archive-group-index-size", &sizes)) return false;
        if (!sizes.empty()) patchArchiveGroupIndexSize = sizes[0];
    }

    Key index;
    int found = in.OneKey("file-index", &index);
    if (found < 0) return in.Error("'file-index' invalid in CDN configuration '%s'");
    if (found == 1) {
        // The size is mandatory once the index key is there. Key and size are stored together
        // after both were read, so a failure here changes neither field.
        if (!in.Numbers("file-index-size", &sizes) || sizes.empty()) {
            return in.Error("'file-index-size' invalid in CDN configuration '%s'");
        }
        fileIndex = index;
        fileIndexSize = sizes[0];
    }

    // Same rule as for "file-index": an absent name is fine, but a key without a readable size
    // fails the parse.
    found = in.OneKey("patch-file-index", &index);
    if (found < 0) return in.Error("'patch-file-index' invalid in CDN configuration '%s'");
    if (found == 1) {
        if (!in.Numbers("patch-file-index-size", &sizes) || sizes.empty()) {
            return in.Error("'patch-file-index-size' invalid in CDN configuration '%s'");
        }
        patchFileIndex = index;
        patchFileIndexSize = sizes[0];
    }
    return true;
}

}  // namespace vesp
