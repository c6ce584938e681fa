// errortexts: builds the binary error-text tables of the setup from their readable sources.
//
//   errortexts --cpp OUTPUT.cpp SYMBOL SOURCE.txt [SYMBOL SOURCE.txt ...]
//       writes a C++ unit defining, in namespace Bootstrapper, `const unsigned char SYMBOL[]` and
//       `const std::size_t SYMBOLSize` for each table;
//   errortexts --bin OUTPUT.bin SOURCE.txt
//       writes one table as a plain binary file (for inspection).
//
// Source format, one statement per line (blank lines and lines starting with "#" are skipped):
//   table BTS                      the component tag (at most 3 characters)
//   locales deDE enGB enUS ...     the locale directory, in order
//   alias enGB enUS                enGB shares the string block of enUS
//   code 12                        starts the texts of a code (codes in ascending order)
//   enUS Your hard drive is full!  the text of the code in a locale: everything after the one
//                                  space, exactly as written ("\n" stays two characters)
//   code 72 like 70                a code whose texts are those of an earlier code
// Every locale that is not an alias needs a text for every code; anything else is an error, and
// no output is written.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Table {
  std::string tag;
  std::vector<std::string> locales;                // directory order
  std::map<std::string, std::string> aliases;      // alias -> target
  std::vector<std::uint32_t> codes;                // ascending
  std::map<std::uint32_t, std::map<std::string, std::string>> texts;  // code -> locale -> text
};

[[noreturn]] void Fail(const std::string& source, int line, const std::string& message) {
  std::ostringstream out;
  out << source << ":" << line << ": " << message;
  throw std::runtime_error(out.str());
}

bool ValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    if (c < 0x80)
      extra = 0;
    else if ((c & 0xE0) == 0xC0 && c >= 0xC2)
      extra = 1;
    else if ((c & 0xF0) == 0xE0)
      extra = 2;
    else if ((c & 0xF8) == 0xF0 && c <= 0xF4)
      extra = 3;
    else
      return false;
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

bool IsLocaleCode(const std::string& word) { return word.size() == 4; }

Table ParseSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  Table table;
  std::string line;
  int number = 0;
  std::uint32_t current = 0;
  bool inCode = false;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "table") {
      words >> table.tag;
      if (table.tag.empty() || table.tag.size() > 3) Fail(path, number, "tag must have 1 to 3 characters");
    } else if (keyword == "locales") {
      std::string locale;
      while (words >> locale) {
        if (!IsLocaleCode(locale)) Fail(path, number, "locale codes have 4 characters: " + locale);
        table.locales.push_back(locale);
      }
    } else if (keyword == "alias") {
      std::string alias, target;
      words >> alias >> target;
      table.aliases[alias] = target;
    } else if (keyword == "code") {
      long long code = -1;
      std::string like;
      words >> code >> like;
      if (code < 0 || code > 0xFFFFFFFFLL) Fail(path, number, "bad code");
      if (!table.codes.empty() && static_cast<std::uint32_t>(code) <= table.codes.back())
        Fail(path, number, "codes must ascend");
      current = static_cast<std::uint32_t>(code);
      table.codes.push_back(current);
      table.texts[current];
      inCode = true;
      if (like == "like") {
        long long base = -1;
        words >> base;
        auto found = table.texts.find(static_cast<std::uint32_t>(base));
        if (base < 0 || found == table.texts.end() || found->first == current)
          Fail(path, number, "\"like\" needs an earlier code");
        table.texts[current] = found->second;
      } else if (!like.empty()) {
        Fail(path, number, "unexpected text after the code");
      }
    } else if (IsLocaleCode(keyword) && line.size() > 5 && line[4] == ' ') {
      if (!inCode) Fail(path, number, "text before the first code");
      std::string text = line.substr(5);
      if (!ValidUtf8(text)) Fail(path, number, "text is not valid UTF-8");
      auto& texts = table.texts[current];
      if (texts.count(keyword) != 0) Fail(path, number, "second text for " + keyword);
      texts[keyword] = text;
    } else {
      Fail(path, number, "unknown statement");
    }
  }
  if (table.tag.empty()) Fail(path, number, "no table tag");
  if (table.locales.empty()) Fail(path, number, "no locales");
  for (const auto& alias : table.aliases) {
    bool aliasListed = false, targetListed = false;
    for (const auto& l : table.locales) {
      aliasListed |= l == alias.first;
      targetListed |= l == alias.second;
    }
    if (!aliasListed || !targetListed || table.aliases.count(alias.second) != 0)
      Fail(path, number, "alias " + alias.first + " must name two listed locales, the second no alias");
  }
  for (std::uint32_t code : table.codes) {
    for (const auto& locale : table.locales) {
      if (table.aliases.count(locale) != 0) {
        if (table.texts[code].count(locale) != 0)
          Fail(path, number, "code " + std::to_string(code) + ": " + locale + " is an alias and has no texts");
        continue;
      }
      if (table.texts[code].count(locale) == 0)
        Fail(path, number, "code " + std::to_string(code) + " has no " + locale + " text");
    }
  }
  return table;
}

void PutU32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::vector<unsigned char> Build(const Table& table) {
  const std::uint32_t n = static_cast<std::uint32_t>(table.codes.size());
  const std::uint32_t l = static_cast<std::uint32_t>(table.locales.size());
  std::vector<unsigned char> out(12 + 4 * std::size_t{n} + 8 * std::size_t{l}, 0);
  for (std::size_t i = 0; i < table.tag.size(); ++i) out[i] = static_cast<unsigned char>(table.tag[i]);
  PutU32(out, 4, l);
  PutU32(out, 8, n);
  for (std::uint32_t i = 0; i < n; ++i) PutU32(out, 12 + 4 * std::size_t{i}, table.codes[i]);
  const std::size_t directory = 12 + 4 * std::size_t{n};

  std::map<std::string, std::uint32_t> blockOf;
  for (const auto& locale : table.locales) {
    if (table.aliases.count(locale) != 0) continue;
    const std::size_t block = out.size();
    if (block > 0xFFFFFFFFu) throw std::runtime_error("table too large");
    blockOf[locale] = static_cast<std::uint32_t>(block);
    out.resize(block + 4 * std::size_t{n}, 0);
    std::map<std::string, std::uint32_t> written;  // identical texts of one block are stored once
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::string& text = table.texts.at(table.codes[i]).at(locale);
      auto known = written.find(text);
      std::uint32_t offset;
      if (known != written.end()) {
        offset = known->second;
      } else {
        offset = static_cast<std::uint32_t>(out.size() - block);
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
        written[text] = offset;
      }
      PutU32(out, block + 4 * std::size_t{i}, offset);
    }
  }
  for (std::uint32_t i = 0; i < l; ++i) {
    const std::string& locale = table.locales[i];
    auto alias = table.aliases.find(locale);
    std::uint32_t block = blockOf.at(alias == table.aliases.end() ? locale : alias->second);
    std::size_t entry = directory + 8 * std::size_t{i};
    for (int k = 0; k < 4; ++k) out[entry + k] = static_cast<unsigned char>(locale[k]);
    PutU32(out, entry + 4, block);
  }
  return out;
}

// Writes beside the target and renames, so an interrupted build never leaves half a file.
void WriteFile(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error(temporary + ": cannot write");
  }
  std::filesystem::rename(temporary, path);
}

std::string CppArray(const std::string& symbol, const std::vector<unsigned char>& bytes) {
  std::ostringstream out;
  out << "extern const unsigned char " << symbol << "[];\n";
  out << "extern const std::size_t " << symbol << "Size;\n";
  out << "const unsigned char " << symbol << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    out << " " << static_cast<unsigned>(bytes[i]) << ",";
  }
  out << "\n};\n";
  out << "const std::size_t " << symbol << "Size = " << bytes.size() << ";\n\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--bin") {
      std::vector<unsigned char> bytes = Build(ParseSource(args[2]));
      WriteFile(args[1], std::string(bytes.begin(), bytes.end()));
      return 0;
    }
    if (args.size() >= 4 && args[0] == "--cpp" && args.size() % 2 == 0) {
      std::string unit =
          "// Generated by tools/errortexts from resources/errortexts. Do not edit.\n"
          "#include <cstddef>\n\nnamespace Bootstrapper {\n\n";
      for (std::size_t i = 2; i + 1 < args.size(); i += 2) unit += CppArray(args[i], Build(ParseSource(args[i + 1])));
      unit += "}  // namespace Bootstrapper\n";
      WriteFile(args[1], unit);
      return 0;
    }
    std::cerr << "usage: errortexts --cpp OUTPUT.cpp SYMBOL SOURCE [SYMBOL SOURCE ...]\n"
                 "       errortexts --bin OUTPUT.bin SOURCE\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "errortexts: " << e.what() << "\n";
    return 1;
  }
}
