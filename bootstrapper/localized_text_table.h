// The localized error texts: two binary tables built into the program, "BTS" for the setup's own
// codes and "AGT" for the update agent's, each holding the same codes in several locales. A reader
// selects one locale per table; a description is the code's text with its placeholders filled in.
//
// Table layout, little-endian: tag[4], u32 L (locales), u32 N (codes), u32 codes[N], a directory of
// L entries {char locale[4], u32 offset of the locale's string block from the table start}, then
// the string blocks: N u32 offsets from the block start, followed by NUL-terminated UTF-8 texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bootstrapper/coded_error.h"

namespace Bootstrapper {

class LocalizedTextTable {
 public:
  // Reads the table's code list and directory and selects enUS when the table has it. The data is
  // not copied and must outlive the reader. A table whose counts, offsets or texts reach outside
  // size bytes (or whose texts lack their NUL) is refused as a whole: it then has no codes and no
  // locales, and every GetText is null.
  LocalizedTextTable(const unsigned char* data, std::size_t size);

  bool Valid() const { return valid_; }
  std::uint32_t LocaleCount() const { return valid_ ? localeCount_ : 0; }
  std::uint32_t CodeCount() const { return valid_ ? codeCount_ : 0; }
  std::vector<std::uint32_t> Codes() const;
  std::vector<std::string> Locales() const;

  // The string block whose directory code equals the first four characters of locale (byte-wise,
  // first match), or null.
  const unsigned char* FindLocale(const std::string& locale) const;
  // Selects the block of locale; false (selection kept) when the table lacks it.
  bool SelectLocale(const std::string& locale);
  const unsigned char* SelectedBlock() const { return selected_; }

  // The text of code in the selected block; null when no block is selected or the code is unknown.
  const char* GetText(std::uint32_t code) const;

 private:
  bool Validate();
  std::uint32_t ReadU32(std::size_t offset) const;

  std::map<std::uint32_t, std::int32_t> codeIndex_;
  const unsigned char* table_;
  std::size_t size_;
  const unsigned char* selected_ = nullptr;
  std::size_t directoryOffset_ = 0;
  std::uint32_t localeCount_ = 0;
  std::uint32_t codeCount_ = 0;
  bool valid_ = false;
};

// Replaces, for every detail in name order, "{name}", "{name:bytes}" and "{name:bps}" by its
// value. An inserted value is never searched again; unknown placeholders stay as they are.
void FormatTemplate(std::string& text, const ErrorDetails& details);

// Registers the built-in tables ("AGT" and "BTS") and selects currentLocale in each table that
// has it (enUS otherwise). Called once when the worker is built; currentLocale is the locale the
// user interface's string table has made current.
void InitializeErrorTexts(const std::string& currentLocale);
// Every registered table selects locale when it has it; the others keep their selection.
void SetErrorTextLocale(const std::string& locale);
// Deletes the registered tables; afterwards every description is empty.
void ReleaseErrorTexts();
// The registered reader of tag, or null.
const LocalizedTextTable* FindErrorTextTable(const std::string& tag);

// The description of code in the table of tag, with details filled in; a code without a text gives
// the setup's generic text with the code as "error_code". Empty when the tables are not registered.
std::string DescribeErrorCode(const std::string& tag, std::int32_t code, const ErrorDetails& details);

// The built-in tables, generated at build time from the readable text source.
extern const unsigned char kSetupErrorTextTable[];
extern const std::size_t kSetupErrorTextTableSize;
extern const unsigned char kAgentErrorTextTable[];
extern const std::size_t kAgentErrorTextTableSize;

}  // namespace Bootstrapper
