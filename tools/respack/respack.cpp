// respack: turns a resource manifest into the resource table embedded in an executable.
//
//   respack --manifest FILE --blob OUT.bin --source OUT.cpp [--binary-dir DIR]
//
// Manifest lines: `TYPE NAME FILE [LANGID]`, blank lines and `#` comments skipped. TYPE and NAME
// are a string ("PNG", "STRINGS.BIN"), an integer id written "#10", or for TYPE a standard name
// (RT_RCDATA, RT_VERSION, ...). FILE is relative to the manifest's folder unless absolute;
// "@BINARY_DIR@" in it stands for the build tree's root (files the build generates). The table
// format is described in platform/README.md ("Embedded resources").
//
// The source written holds one assembler directive placing the table in the section
// `thalgrim_rsrc`; it carries the table's hash so that it changes whenever the table does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Item {
    uint32_t typeId = 0;
    std::u16string type;
    uint32_t nameId = 0;
    std::u16string name;
    uint16_t language = 0;
    std::string path;
    std::vector<unsigned char> data;
};

[[noreturn]] void Fail(const std::string& message) {
    std::cerr << "respack: " << message << "\n";
    std::exit(1);
}

std::u16string Utf8ToUtf16(const std::string& text, const std::string& where) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
        else Fail(where + ": name is not UTF-8");
        if (i + n > text.size()) Fail(where + ": name is not UTF-8");
        for (size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) Fail(where + ": name is not UTF-8");
            cp = (cp << 6) | (d & 0x3F);
        }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

const std::map<std::string, uint32_t>& StandardTypes() {
    static const std::map<std::string, uint32_t> types = {
        {"RT_CURSOR", 1},  {"RT_BITMAP", 2},       {"RT_ICON", 3},           {"RT_MENU", 4},
        {"RT_DIALOG", 5},  {"RT_STRING", 6},       {"RT_FONTDIR", 7},        {"RT_FONT", 8},
        {"RT_ACCELERATOR", 9}, {"RT_RCDATA", 10},  {"RT_MESSAGETABLE", 11},  {"RT_GROUP_CURSOR", 12},
        {"RT_GROUP_ICON", 14}, {"RT_VERSION", 16}, {"RT_MANIFEST", 24},
    };
    return types;
}

void ParseKey(const std::string& text, bool isType, uint32_t& id, std::u16string& name, const std::string& where) {
    if (isType) {
        auto found = StandardTypes().find(text);
        if (found != StandardTypes().end()) {
            id = found->second;
            return;
        }
    }
    if (text.size() > 1 && text[0] == '#') {
        char* end = nullptr;
        const unsigned long n = std::strtoul(text.c_str() + 1, &end, 10);
        if (*end != '\0' || n == 0 || n > 0xFFFF) Fail(where + ": bad integer id " + text);
        id = uint32_t(n);
        return;
    }
    name = Utf8ToUtf16(text, where);
}

std::u16string Upper(const std::u16string& s) {
    std::u16string out = s;
    for (auto& c : out) {
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    }
    return out;
}

void Put16(std::vector<unsigned char>& out, size_t at, uint32_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<unsigned char>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

size_t Align(size_t v, size_t a) { return (v + a - 1) / a * a; }

std::vector<unsigned char> BuildTable(const std::vector<Item>& items) {
    const size_t header = 32, entry = 32;
    std::vector<unsigned char> out(header + entry * items.size(), 0);
    std::vector<uint32_t> typeOffsets(items.size()), nameOffsets(items.size()), dataOffsets(items.size());
    auto addString = [&](const std::u16string& s) {
        const size_t at = out.size();
        out.resize(at + 2 * (s.size() + 1), 0);
        for (size_t i = 0; i < s.size(); ++i) Put16(out, at + 2 * i, s[i]);
        return uint32_t(at);
    };
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].typeId == 0) typeOffsets[i] = addString(items[i].type);
        if (items[i].nameId == 0) nameOffsets[i] = addString(items[i].name);
    }
    for (size_t i = 0; i < items.size(); ++i) {
        out.resize(Align(out.size(), 16), 0);
        dataOffsets[i] = uint32_t(out.size());
        out.insert(out.end(), items[i].data.begin(), items[i].data.end());
    }
    out.resize(Align(out.size(), 16), 0);
    if (out.size() > 0xFFFFFFF0u) Fail("table larger than 4 GiB");
    std::memcpy(out.data(), "THALRSRC", 8);
    Put32(out, 8, 1);
    Put32(out, 12, uint32_t(out.size()));
    Put32(out, 16, uint32_t(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        const size_t e = header + entry * i;
        Put32(out, e + 0, items[i].typeId);
        Put32(out, e + 4, typeOffsets[i]);
        Put32(out, e + 8, items[i].nameId);
        Put32(out, e + 12, nameOffsets[i]);
        Put32(out, e + 16, dataOffsets[i]);
        Put32(out, e + 20, uint32_t(items[i].data.size()));
        Put16(out, e + 24, items[i].language);
    }
    return out;
}

void WriteIfChanged(const std::string& path, const std::string& content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream old;
            old << in.rdbuf();
            if (old.str() == content) return;  // keeps the time stamp: nothing rebuilds
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) Fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    std::string manifest, blobPath, sourcePath, binaryDir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--manifest") manifest = argv[i + 1];
        else if (option == "--blob") blobPath = argv[i + 1];
        else if (option == "--source") sourcePath = argv[i + 1];
        else if (option == "--binary-dir") binaryDir = argv[i + 1];
        else Fail("unknown option " + option);
    }
    if (manifest.empty() || blobPath.empty() || sourcePath.empty()) {
        Fail("usage: respack --manifest FILE --blob OUT.bin --source OUT.cpp [--binary-dir DIR]");
    }
    std::ifstream in(manifest);
    if (!in) Fail("cannot read " + manifest);
    const size_t slash = manifest.find_last_of('/');
    const std::string base = slash == std::string::npos ? std::string(".") : manifest.substr(0, slash);

    std::vector<Item> items;
    std::set<std::pair<std::u16string, std::u16string>> seen;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const size_t hash = line.find('#');
        // '#' starts a comment only at the beginning of a line or after blanks (ids are "#10").
        if (hash != std::string::npos && (hash == 0 || line[hash - 1] == ' ' || line[hash - 1] == '\t')) {
            const size_t next = hash + 1;
            if (next >= line.size() || !(line[next] >= '0' && line[next] <= '9')) line.erase(hash);
        }
        std::istringstream fields(line);
        std::string type, name, file, language;
        if (!(fields >> type)) continue;
        const std::string where = manifest + ":" + std::to_string(number);
        if (!(fields >> name >> file)) Fail(where + ": expected TYPE NAME FILE [LANGID]");
        fields >> language;
        Item item;
        ParseKey(type, true, item.typeId, item.type, where);
        ParseKey(name, false, item.nameId, item.name, where);
        if (!language.empty()) item.language = uint16_t(std::strtoul(language.c_str(), nullptr, 0));
        const std::string marker = "@BINARY_DIR@";
        if (const size_t at = file.find(marker); at != std::string::npos) {
            if (binaryDir.empty()) Fail(where + ": @BINARY_DIR@ used without --binary-dir");
            file.replace(at, marker.size(), binaryDir);
        }
        item.path = file[0] == '/' ? file : base + "/" + file;
        std::ifstream data(item.path, std::ios::binary);
        if (!data) Fail(where + ": cannot read " + item.path);
        item.data.assign(std::istreambuf_iterator<char>(data), std::istreambuf_iterator<char>());
        const std::u16string typeKey = item.typeId ? u"#" + Utf8ToUtf16(std::to_string(item.typeId), where) : Upper(item.type);
        const std::u16string nameKey = item.nameId ? u"#" + Utf8ToUtf16(std::to_string(item.nameId), where) : Upper(item.name);
        if (!seen.insert({typeKey, nameKey}).second) Fail(where + ": duplicate resource " + type + " " + name);
        items.push_back(std::move(item));
    }

    const std::vector<unsigned char> table = BuildTable(items);
    WriteIfChanged(blobPath, std::string(table.begin(), table.end()));

    uint64_t fnv = 0xcbf29ce484222325ull;
    for (unsigned char c : table) fnv = (fnv ^ c) * 0x100000001b3ull;
    char hashText[32];
    std::snprintf(hashText, sizeof hashText, "%016llx", static_cast<unsigned long long>(fnv));
    std::string source;
    source += "// Generated by tools/respack from " + manifest + ": do not edit.\n";
    source += "// Table hash " + std::string(hashText) + ", " + std::to_string(items.size()) + " resources, " +
              std::to_string(table.size()) + " bytes.\n";
    source += "__asm__(\".pushsection thalgrim_rsrc,\\\"a\\\",@progbits\\n\"\n";
    source += "        \".balign 16\\n\"\n";
    source += "        \".incbin \\\"" + blobPath + "\\\"\\n\"\n";
    source += "        \".popsection\\n\");\n";
    WriteIfChanged(sourcePath, source);
    return 0;
}
