/*
 * Reads binary tables of error texts by code and locale, and turns an error code into a readable
 * message. The constructor validates a whole table once, and the later lookups rely on that
 * without checking bounds again. A registry keeps one reader per tag; InitializeErrorTexts has to
 * fill it first, since without a table DescribeErrorCode returns an empty text. A found text then
 * has its placeholders replaced by the caller's details.
 */
#include "bootstrapper/localized_text_table.h"

#include <cstring>
#include <memory>

namespace Bootstrapper {

namespace {

// The locale count is read at offset 4 and the code count at offset 8.
constexpr std::size_t kHeaderSize = 12;
// Four bytes of locale name, then the 32-bit offset of that locale's block.
constexpr std::size_t kDirectoryEntrySize = 8;

std::map<std::string, std::unique_ptr<LocalizedTextTable>>& Registry() {
  static std::map<std::string, std::unique_ptr<LocalizedTextTable>> registry;
  return registry;
}

// Replaces every "{name}", "{name:bytes}" and "{name:bps}" of one detail.
void ReplacePlaceholder(std::string& text, const std::string& name, const std::string& value) {
  // The closing brace is left out so that one search finds all three forms.
  const std::string pattern = "{" + name;
  std::string::size_type position = 0;
  for (;;) {
    position = text.find(pattern, position);
    if (position == std::string::npos) return;
    std::string::size_type after = position + pattern.size();
    if (after >= text.size()) return;
    std::string::size_type suffixLength = 0;
    if (text[after] == '}')
      suffixLength = 1;
    else if (text.compare(after, 7, ":bytes}") == 0)
      suffixLength = 7;
    else if (text.compare(after, 5, ":bps}") == 0)
      suffixLength = 5;
    if (suffixLength == 0) {
      // A longer name that merely starts the same, such as "{size_max}" for "size", is left alone
      // and the search goes on behind the match.
      position = after;
      continue;
    }
    text.replace(position, pattern.size() + suffixLength, value);
    // Skipping the inserted value keeps the loop finite when the value contains its own
    // placeholder.
    position += value.size();
  }
}

}  // namespace

// The bytes are not copied, so they must outlive this object.
LocalizedTextTable::LocalizedTextTable(const unsigned char* data, std::size_t size)
    : table_(data), size_(size) {
  valid_ = data != nullptr && Validate();
  if (!valid_) {
    // Validate fills the index before it checks the blocks, so a failure there leaves entries to
    // drop.
    codeIndex_.clear();
    return;
  }
  // Needs valid_ to be set already. It makes English the selection that stays when a later locale
  // is unknown.
  SelectLocale("enUS");
}

// Assembles the value byte by byte, so neither alignment nor the machine's byte order matters: 2C
// 01 00 00 gives 300. The caller guarantees 4 readable bytes.
std::uint32_t LocalizedTextTable::ReadU32(std::size_t offset) const {
  const unsigned char* p = table_ + offset;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Checks every count and offset against the table's size before anything is read through them.
bool LocalizedTextTable::Validate() {
  if (size_ < kHeaderSize) return false;
  localeCount_ = ReadU32(4);
  codeCount_ = ReadU32(8);
  // Counts are bounded by the size first, so the products below cannot overflow.
  if (codeCount_ > (size_ - kHeaderSize) / 4) return false;
  // With 2 codes and 3 locales the directory starts at 12 + 8 = 20 and the blocks may start at 20
  // + 24 = 44.
  directoryOffset_ = kHeaderSize + std::size_t{4} * codeCount_;
  if (localeCount_ > (size_ - directoryOffset_) / kDirectoryEntrySize) return false;
  const std::size_t blocksStart = directoryOffset_ + kDirectoryEntrySize * localeCount_;

  // If a code occurs twice, the later position wins.
  for (std::uint32_t i = 0; i < codeCount_; ++i)
    codeIndex_[ReadU32(kHeaderSize + 4 * std::size_t{i})] = static_cast<std::int32_t>(i);

  for (std::uint32_t l = 0; l < localeCount_; ++l) {
    std::size_t block = ReadU32(directoryOffset_ + kDirectoryEntrySize * l + 4);
    // The test against size_ must precede the subtraction, which would otherwise wrap around.
    if (block < blocksStart || block > size_ || (size_ - block) / 4 < codeCount_) return false;
    for (std::uint32_t i = 0; i < codeCount_; ++i) {
      std::size_t text = ReadU32(block + 4 * std::size_t{i});
      if (text >= size_ - block) return false;
      // GetText hands out plain C strings, so each text must end inside the table.
      if (std::memchr(table_ + block + text, 0, size_ - block - text) == nullptr) return false;
    }
  }
  return true;
}

std::vector<std::uint32_t> LocalizedTextTable::Codes() const {
  std::vector<std::uint32_t> codes;
  for (std::uint32_t i = 0; i < CodeCount(); ++i) codes.push_back(ReadU32(kHeaderSize + 4 * std::size_t{i}));
  return codes;
}

std::vector<std::string> LocalizedTextTable::Locales() const {
  std::vector<std::string> locales;
  for (std::uint32_t l = 0; l < LocaleCount(); ++l)
    locales.emplace_back(reinterpret_cast<const char*>(table_ + directoryOffset_ + kDirectoryEntrySize * l), 4);
  return locales;
}

const unsigned char* LocalizedTextTable::FindLocale(const std::string& locale) const {
  // Only the first 4 characters are compared, with case, so a longer name matches by its
  // beginning.
  if (!valid_ || locale.size() < 4) return nullptr;
  for (std::uint32_t l = 0; l < localeCount_; ++l) {
    const unsigned char* entry = table_ + directoryOffset_ + kDirectoryEntrySize * l;
    if (std::memcmp(entry, locale.data(), 4) == 0) return table_ + ReadU32(directoryOffset_ + kDirectoryEntrySize * l + 4);
  }
  return nullptr;
}

bool LocalizedTextTable::SelectLocale(const std::string& locale) {
  const unsigned char* block = FindLocale(locale);
  // An unknown locale keeps the previous selection.
  if (block == nullptr) return false;
  selected_ = block;
  return true;
}

const char* LocalizedTextTable::GetText(std::uint32_t code) const {
  if (selected_ == nullptr) return nullptr;
  auto found = codeIndex_.find(code);
  if (found == codeIndex_.end()) return nullptr;
  // ReadU32 counts from the table's start, but the text offset it returns counts from the block.
  std::size_t block = static_cast<std::size_t>(selected_ - table_);
  return reinterpret_cast<const char*>(selected_ + ReadU32(block + 4 * static_cast<std::size_t>(found->second)));
}

void FormatTemplate(std::string& text, const ErrorDetails& details) {
  // Details are applied one after another, so a value inserted earlier is itself searched for the
  // names that follow.
  for (const auto& entry : details) ReplacePlaceholder(text, entry.first, entry.second);
}

void InitializeErrorTexts(const std::string& currentLocale) {
  struct BuiltIn {
    const char* tag;
    const unsigned char* data;
    std::size_t size;
  };
  const BuiltIn builtIn[] = {{"AGT", kAgentErrorTextTable, kAgentErrorTextTableSize},
                             {"BTS", kSetupErrorTextTable, kSetupErrorTextTableSize}};
  for (const BuiltIn& table : builtIn) {
    auto reader = std::make_unique<LocalizedTextTable>(table.data, table.size);
    // The result is ignored because an unknown locale simply leaves the constructor's choice in
    // place.
    reader->SelectLocale(currentLocale);
    // Replaces any earlier reader of the tag, which ends the life of pointers FindErrorTextTable
    // returned for it.
    Registry()[table.tag] = std::move(reader);
  }
}

void SetErrorTextLocale(const std::string& locale) {
  for (auto& entry : Registry()) entry.second->SelectLocale(locale);
}

void ReleaseErrorTexts() { Registry().clear(); }

const LocalizedTextTable* FindErrorTextTable(const std::string& tag) {
  auto found = Registry().find(tag);
  return found == Registry().end() ? nullptr : found->second.get();
}

std::string DescribeErrorCode(const std::string& tag, std::int32_t code, const ErrorDetails& details) {
  const LocalizedTextTable* table = FindErrorTextTable(tag);
  if (table == nullptr) return std::string();
  // Negative codes are looked up by their unsigned form, so -1 becomes 4294967295.
  if (const char* text = table->GetText(static_cast<std::uint32_t>(code))) {
    std::string description(text);
    FormatTemplate(description, details);
    return description;
  }
  // A known tag without a text for the code falls back to the setup's generic message. That one
  // gets only the signed code; the caller's details are not used.
  const LocalizedTextTable* setup = FindErrorTextTable("BTS");
  const char* generic = setup == nullptr ? nullptr : setup->GetText(kGenericErrorCode);
  if (generic == nullptr) return std::string();
  std::string description(generic);
  FormatTemplate(description, ErrorDetails{{"error_code", std::to_string(code)}});
  return description;
}

}  // namespace Bootstrapper
