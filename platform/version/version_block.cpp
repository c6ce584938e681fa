/*
 * Builds, searches and patches version blocks, which are trees of length-prefixed nodes in one
 * flat byte buffer. Building appends nodes with OpenNode and fills in each length with CloseNode
 * once the children are in place. Reading starts with IsVersionBlock accepting the root; FindNode
 * then follows a path down through FindChild, and ParseNode holds each node to the end of its
 * parent. StampFile searches a whole file for such blocks and overwrites their versions where they
 * lie. Offsets and the padding to 4 count from the start of the block, not from the file or the
 * address.
 */
#include "platform/version/version_block.h"
#include "platform/core/unicode.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace platform::version {
namespace {

constexpr uint32_t kSignature = 0xFEEF04BDu;
constexpr size_t kFixedInfoSize = 52;
constexpr char16_t kRootKey[] = u"VS_VERSION_INFO";

// Copies the bytes because StampFile may find a block at any address, where a direct 16-bit load
// could be unaligned.
uint16_t U16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;  // little-endian, as the block
}
void PutU16(std::vector<uint8_t>& out, size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); }
void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t(v >> 8));
}
void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void Pad4(std::vector<uint8_t>& out) {
    while (out.size() % 4) out.push_back(0);
}
size_t Align4(size_t v) { return (v + 3) & ~size_t(3); }


std::u16string VersionText(const uint16_t v[4]) {
    const std::string text = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                             std::to_string(v[3]);
    return std::u16string(text.begin(), text.end());
}

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

// Opens a node: header and key; returns the node's start for CloseNode.
size_t OpenNode(std::vector<uint8_t>& out, const std::u16string& key, uint16_t valueLength, bool text) {
    // This padding belongs to the parent, not to the previous sibling, whose length was fixed when
    // it was closed. FindChild allows for it by rounding each child's end up to 4.
    Pad4(out);
    const size_t start = out.size();
    // Placeholder for wLength, which CloseNode overwrites.
    AppendU16(out, 0);
    AppendU16(out, valueLength);
    AppendU16(out, text ? 1 : 0);
    for (char16_t c : key) AppendU16(out, uint16_t(c));
    AppendU16(out, 0);
    Pad4(out);
    return start;
}
// The length is the distance from start to the current end of the buffer, so close a node after
// its children and before its next sibling is opened.
void CloseNode(std::vector<uint8_t>& out, size_t start) { PutU16(out, start, uint16_t(out.size() - start)); }

// A string value in a slot of at least `slot` characters (the rest NUL).
void AppendString(std::vector<uint8_t>& out, const std::u16string& key, const std::u16string& value, size_t slot) {
    // wValueLength counts the text and one terminator, while wLength covers the whole slot.
    // "1.15.0.2917" in a slot of 24 is stored as 12 characters with 48 bytes reserved, and
    // RewriteString relies on that room.
    const size_t start = OpenNode(out, key, uint16_t(value.size() + 1), true);
    for (char16_t c : value) AppendU16(out, uint16_t(c));
    for (size_t i = value.size(); i < std::max(slot, value.size() + 1); ++i) AppendU16(out, 0);
    CloseNode(out, start);
}

// One node parsed from a block.
struct Node {
    size_t start = 0, end = 0;          // end: start + wLength
    size_t keyOffset = 0, keyChars = 0;
    size_t valueOffset = 0, valueBytes = 0;
    size_t childrenOffset = 0;
    uint16_t valueLength = 0;
    bool text = false;
};

// Reads the node at `at`, where `limit` is the end of the enclosing node. After a failure `node`
// may be partly filled, so use it only when the result is true.
bool ParseNode(const uint8_t* block, size_t limit, size_t at, Node& node) {
    if (at + 6 > limit) return false;
    const size_t length = U16(block + at);
    // The fixed header alone takes 6 bytes. Refusing smaller lengths also makes sure that
    // FindChild moves forward with each child.
    if (length < 6 || at + length > limit) return false;
    node.start = at;
    node.end = at + length;
    node.valueLength = U16(block + at + 2);
    node.text = U16(block + at + 4) == 1;
    node.keyOffset = at + 6;
    size_t p = node.keyOffset;
    while (true) {
        if (p + 2 > node.end) return false;
        if (U16(block + p) == 0) break;
        p += 2;
    }
    node.keyChars = (p - node.keyOffset) / 2;
    node.valueOffset = Align4(p + 2);
    node.valueBytes = node.text ? size_t(node.valueLength) * 2 : node.valueLength;
    // An empty value is exempt, because its aligned offset may lie past the end of a node that
    // stops right after its key.
    if (node.valueBytes && node.valueOffset + node.valueBytes > node.end) return false;
    // Clamped because a node may end without trailing padding; a result equal to the end means no
    // children.
    node.childrenOffset = std::min(Align4(node.valueOffset + node.valueBytes), node.end);
    return true;
}

bool KeyIs(const uint8_t* block, const Node& node, std::u16string_view key) {
    if (node.keyChars != key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        if (FoldAscii(char16_t(U16(block + node.keyOffset + 2 * i))) != FoldAscii(key[i])) return false;
    }
    return true;
}

// Walks the direct children in order and returns the first match. A damaged child ends the search,
// because its length is what locates the next one.
bool FindChild(const uint8_t* block, const Node& parent, std::u16string_view key, Node& out) {
    size_t at = parent.childrenOffset;
    while (at + 6 <= parent.end) {
        Node child;
        if (!ParseNode(block, parent.end, at, child)) return false;
        if (KeyIs(block, child, key)) {
            out = child;
            return true;
        }
        at = Align4(child.end);
    }
    return false;
}

// Runs of backslashes count as one separator, so "\" and an empty path both give the root itself.
bool FindNode(const uint8_t* block, size_t size, const std::u16string& path, Node& out) {
    size_t rootLength = 0;
    if (!IsVersionBlock(block, size, &rootLength)) return false;
    Node node;
    if (!ParseNode(block, rootLength, 0, node)) return false;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == u'\\') ++i;
        if (i >= path.size()) break;
        size_t j = path.find(u'\\', i);
        if (j == std::u16string::npos) j = path.size();
        Node child;
        if (!FindChild(block, node, std::u16string_view(path).substr(i, j - i), child)) return false;
        node = child;
        i = j;
    }
    out = node;
    return true;
}

// Rewrites one string value inside its node, when the node has room for it.
bool RewriteString(uint8_t* block, size_t size, const std::u16string& path, const std::u16string& value) {
    Node node;
    if (!FindNode(block, size, path, node) || !node.text) return false;
    // The room runs from the value to the node's end. A 24-character slot has 48 bytes, just
    // enough for 23 characters and the terminator.
    if (node.valueOffset + (value.size() + 1) * 2 > node.end) return false;
    // Clears to the end of the node so that no tail of a longer old text remains; the path must
    // therefore name a node without children.
    std::memset(block + node.valueOffset, 0, node.end - node.valueOffset);
    for (size_t i = 0; i < value.size(); ++i) {
        const uint16_t c = uint16_t(value[i]);
        std::memcpy(block + node.valueOffset + 2 * i, &c, 2);
    }
    // Only the character count changes. wLength stays, so every later node keeps its place.
    const uint16_t chars = uint16_t(value.size() + 1);
    std::memcpy(block + node.start + 2, &chars, 2);
    return true;
}

}  // namespace

bool ParseVersionText(const std::string& text, uint16_t out[4]) {
    uint16_t parts[4] = {0, 0, 0, 0};
    size_t part = 0, i = 0;
    if (text.empty()) return false;
    while (true) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        uint32_t value = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + uint32_t(text[i] - '0');
            // The digit limit keeps value at 99999 or less, so it cannot overflow, and it also
            // refuses "000001".
            if (++digits > 5 || value > 65535) return false;
            ++i;
        }
        parts[part++] = uint16_t(value);
        if (i == text.size()) break;
        // After an accepted dot the loop demands a digit again, which is how "1.2." and "1..2"
        // fail.
        if (text[i] != '.' || part == 4) return false;
        ++i;
    }
    // Written only on success; a refused text leaves `out` untouched.
    std::memcpy(out, parts, sizeof parts);
    return true;
}

std::vector<uint8_t> BuildVersionBlock(const VersionFields& fields) {
    std::vector<uint8_t> out;
    const size_t root = OpenNode(out, kRootKey, uint16_t(kFixedInfoSize), false);
    AppendU32(out, kSignature);
    AppendU32(out, 0x00010000u);
    // The first part of each pair goes in the high half: 1.15.0.2917 gives 0x0001000F and then
    // 0x00000B65.
    AppendU32(out, (uint32_t(fields.fileVersion[0]) << 16) | fields.fileVersion[1]);
    AppendU32(out, (uint32_t(fields.fileVersion[2]) << 16) | fields.fileVersion[3]);
    AppendU32(out, (uint32_t(fields.productVersion[0]) << 16) | fields.productVersion[1]);
    AppendU32(out, (uint32_t(fields.productVersion[2]) << 16) | fields.productVersion[3]);
    AppendU32(out, 0x3Fu);        // flags mask
    AppendU32(out, 0);            // flags
    AppendU32(out, 0x00040004u);  // VOS_NT_WINDOWS32
    AppendU32(out, 1);            // VFT_APP
    AppendU32(out, 0);            // subtype
    AppendU32(out, 0);            // date
    AppendU32(out, 0);

    const size_t strings = OpenNode(out, u"StringFileInfo", 0, true);
    // The key spells the Translation pair below in hex: 0x0409, then 1200, which is 0x04B0. Change
    // both together, along with the paths in StampFile.
    const size_t table = OpenNode(out, u"040904b0", 0, true);
    const std::pair<const char16_t*, const std::string*> texts[] = {
        {u"CompanyName", &fields.companyName},
        {u"FileDescription", &fields.fileDescription},
        {u"OriginalFilename", &fields.originalFilename},
        {u"ProductName", &fields.productName},
    };
    for (const auto& [key, value] : texts) {
        if (!value->empty()) AppendString(out, key, platform::Utf8ToWide(*value), 0);
    }
    AppendString(out, u"FileVersion", VersionText(fields.fileVersion), kVersionTextSlot);
    AppendString(out, u"ProductVersion", VersionText(fields.productVersion), kVersionTextSlot);
    CloseNode(out, table);
    CloseNode(out, strings);

    const size_t vars = OpenNode(out, u"VarFileInfo", 0, true);
    const size_t translation = OpenNode(out, u"Translation", 4, false);
    AppendU16(out, 0x0409);  // U.S. English
    AppendU16(out, 1200);    // UTF-16
    CloseNode(out, translation);
    CloseNode(out, vars);
    CloseNode(out, root);
    return out;
}

bool IsVersionBlock(const uint8_t* block, size_t size, size_t* rootLength) {
    if (!block || size < 6) return false;
    // When wLength exceeds size, ParseNode refuses the root. A shortened block is therefore
    // readable only if its wLength was lowered too, as GetFileVersionInfoW does.
    const size_t length = std::min<size_t>(U16(block), size);
    Node root;
    if (!ParseNode(block, length, 0, root)) return false;
    // Demanding a binary value of at least 52 bytes is what allows the signature read below and
    // the version write in StampFile.
    if (!KeyIs(block, root, kRootKey) || root.text || root.valueLength < kFixedInfoSize) return false;
    uint32_t signature;
    std::memcpy(&signature, block + root.valueOffset, 4);
    if (signature != kSignature) return false;
    if (rootLength) *rootLength = length;
    return true;
}

bool FindValue(const uint8_t* block, size_t size, const std::u16string& path, const uint8_t** value, uint32_t* length,
               bool* isText) {
    Node node;
    // Container nodes such as "\StringFileInfo" exist but carry no value, so they count as absent.
    if (!FindNode(block, size, path, node) || node.valueLength == 0) return false;
    if (value) *value = block + node.valueOffset;
    if (length) *length = node.valueLength;
    if (isText) *isText = node.text;
    return true;
}

bool StampFile(const std::string& hostPath, const uint16_t fileVersion[4], const uint16_t productVersion[4],
               std::string& error) {
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(hostPath, std::ios::binary);
        if (!in) {
            error = "cannot read " + hostPath;
            return false;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The root's key, as it lies in the file.
    std::vector<uint8_t> key;
    for (const char16_t* p = kRootKey; *p; ++p) {
        key.push_back(uint8_t(*p));
        key.push_back(0);
    }
    size_t stamped = 0;
    // Starts at 6 because the header comes before the key, so `at - 6` cannot go below zero. It
    // tries every byte offset and assumes no alignment in the file.
    for (size_t at = 6; at + key.size() <= bytes.size(); ++at) {
        if (std::memcmp(bytes.data() + at, key.data(), key.size()) != 0) continue;
        uint8_t* block = bytes.data() + at - 6;
        size_t rootLength = 0;
        // Matching key bytes alone prove nothing, since the same text may occur elsewhere in the
        // file; the header and signature must fit too.
        if (!IsVersionBlock(block, bytes.size() - (at - 6), &rootLength)) continue;
        Node root;
        // Cannot fail here: IsVersionBlock has just parsed the same root within the same length.
        ParseNode(block, rootLength, 0, root);
        const uint32_t words[4] = {
            (uint32_t(fileVersion[0]) << 16) | fileVersion[1],
            (uint32_t(fileVersion[2]) << 16) | fileVersion[3],
            (uint32_t(productVersion[0]) << 16) | productVersion[1],
            (uint32_t(productVersion[2]) << 16) | productVersion[3],
        };
        // Skips dwSignature and dwStrucVersion, 4 bytes each, and overwrites the four version
        // fields after them.
        std::memcpy(block + root.valueOffset + 8, words, sizeof words);
        RewriteString(block, rootLength, u"\\StringFileInfo\\040904b0\\FileVersion", VersionText(fileVersion));
        RewriteString(block, rootLength, u"\\StringFileInfo\\040904b0\\ProductVersion", VersionText(productVersion));
        ++stamped;
        // With the loop's own ++at, the search resumes at the first byte after this block.
        at += rootLength - 7;
    }
    if (stamped == 0) {
        error = hostPath + " carries no version resource";
        return false;
    }
    // Written to a neighbour first and moved over the original, so a failed write leaves the
    // executable as it was.
    const std::string temporary = hostPath + ".stamp";
    std::error_code ec;
    const auto permissions = std::filesystem::status(hostPath, ec).permissions();
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out.good()) {
            error = "cannot write " + temporary;
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    // The new file does not inherit the original's mode, so it is set before the rename; otherwise
    // the executable could lose its execute permission.
    std::filesystem::permissions(temporary, permissions, ec);
    std::filesystem::rename(temporary, hostPath, ec);
    if (ec) {
        error = "cannot replace " + hostPath;
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace platform::version
