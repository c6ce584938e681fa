/*
 * Sorts program arguments into known options and pass-through ones and writes them back as a list
 * for another process. SplitArguments first makes clean pieces of the raw list; Parse matches each
 * piece against one expression and hands the value to the formatter registered under its name,
 * which stores it in the caller's variable. Options that were parsed or set are noted in given_,
 * and ToArguments formats those from the present values of their variables, then adds the
 * pass-through arguments. Options therefore have to be registered before Parse, or they count as
 * unknown.
 */
#include "bootstrapper/command_line.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <utility>

#include "bootstrapper/main_log.h"
#include "log/log.h"

namespace Bootstrapper {

namespace {

// Space, form feed, line feed, carriage return, tab, vertical tab and the double quote.
const std::string kArgumentTrimSet(" \f\n\r\t\v\"");
const std::string kKeyValueSeparator("=");
// The name takes lower-case letters, "_" and "-" only, so an option with a digit or a capital does
// not match. It cannot contain "=", so the first one separates: --a=b=c gives the name a and the
// value b=c.
const char kOptionPattern[] = "^--([a-z_-]+)(?:=(.*))?$";

// A text made up of set characters alone gives an empty string.
std::string TrimSet(const std::string& text, const std::string& set) {
  std::string::size_type first = text.find_first_not_of(set);
  if (first == std::string::npos) return std::string();
  std::string::size_type last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Owns one compiled PCRE2 expression and its match data for the length of one Parse.
class CompiledPattern {
 public:
  // Either step can fail and leaves its pointer null, so Valid has to be asked before Match.
  CompiledPattern() {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOptionPattern), PCRE2_ZERO_TERMINATED, 0,
                          &errorCode, &errorOffset, nullptr);
    if (code_ != nullptr) matchData_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~CompiledPattern() {
    if (matchData_ != nullptr) pcre2_match_data_free(matchData_);
    if (code_ != nullptr) pcre2_code_free(code_);
  }
  // A copy would free the same PCRE2 objects twice.
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  bool Valid() const { return code_ != nullptr && matchData_ != nullptr; }

  // On a match, the name (group 1) and the value (group 2, empty when there is no "=").
  bool Match(const std::string& argument, std::string& name, std::string& value) {
    // The result is the highest matched group plus one: 2 for --quiet, 3 for --lang=deDE.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(argument.data()), argument.size(), 0,
                         0, matchData_, nullptr);
    if (rc < 2) return false;  // no match, an engine error, or no name group
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(matchData_);
    // Each group has a start and an end offset in ovector, group 1 at [2] and [3]. For --lang=deDE
    // these are 2 and 6, and the value lies from 7 to 11.
    name.assign(argument, ovector[2], ovector[3] - ovector[2]);
    // Parse reuses the same strings for each argument, so an old value would otherwise stay with
    // an option that has none.
    value.clear();
    if (rc >= 3 && ovector[4] != PCRE2_UNSET) value.assign(argument, ovector[4], ovector[5] - ovector[4]);
    return true;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* matchData_ = nullptr;
};

}  // namespace

ArgumentFormatterBase::ArgumentFormatterBase(std::string name)
    : name_(std::move(name)), quoteCharacters_("\"") {}

std::string ArgumentFormatterBase::TrimQuotes(const std::string& value) const {
  return TrimSet(value, quoteCharacters_);
}

template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value) {
  std::string text = TrimQuotes(value);
  // An empty value is refused and the variable keeps what it had.
  if (text.empty()) return false;
  *variable_ = std::move(text);
  return true;
}

template <>
void ArgumentFormatter<std::string>::Format(std::string& output) const {
  output = "--" + Name() + "=" + *variable_;
}

// A flag is switched on by its presence alone; any value other than an empty one is refused.
template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value) {
  if (!TrimQuotes(value).empty()) return false;
  *variable_ = true;
  return true;
}

template <>
void ArgumentFormatter<bool>::Format(std::string& output) const {
  // A flag that is off leaves output untouched, and ToArguments drops the empty text; there is no
  // written form for "off".
  if (*variable_) output = "--" + Name();
}

template <>
bool ArgumentFormatter<int>::Parse(const std::string& value) {
  // Parsed into a local first, so a refused value leaves the variable alone.
  int number = 0;
  if (!ParseIntArgument(TrimQuotes(value), number)) return false;
  *variable_ = number;
  return true;
}

template <>
void ArgumentFormatter<int>::Format(std::string& output) const {
  output = "--" + Name() + "=" + FormatIntArgument(*variable_);
}

// The formatter works through the pointer, so variable must live as long as options are parsed or
// written. A second registration under the same name replaces the first.
void CommandLine::AddOption(const char* name, std::string* variable) {
  formatters_[name] = std::make_shared<ArgumentFormatter<std::string>>(name, variable);
}

void CommandLine::AddOption(const char* name, int* variable) {
  formatters_[name] = std::make_shared<ArgumentFormatter<int>>(name, variable);
}

void CommandLine::AddOption(const char* name, bool* variable) {
  formatters_[name] = std::make_shared<ArgumentFormatter<bool>>(name, variable);
}

void CommandLine::Register(const std::shared_ptr<ArgumentFormatterBase>& formatter) {
  formatters_[formatter->Name()] = formatter;
}

// An option given twice keeps its last valid value. A known option with a refused value is logged
// and dropped: it enters neither given_ nor the pass-through list.
void CommandLine::Parse(const std::vector<std::string>& arguments) {
  CompiledPattern pattern;
  if (!pattern.Valid()) {
    LogMainError("Failed to compile command line argument regex!");
    return;
  }
  std::string name;
  std::string value;
  for (const std::string& argument : arguments) {
    if (!pattern.Match(argument, name, value)) {
      passThrough_.push_back(argument);
      continue;
    }
    auto known = formatters_.find(name);
    if (known == formatters_.end()) {
      passThrough_.push_back(argument);
      continue;
    }
    LogMainDebug("Found known command line argument: " + name);
    if (known->second->Parse(value)) {
      given_[name] = known->second;
    } else {
      // The value comes from outside the program, so it is escaped before it goes into the log.
      LogMainWarning("Failed to parse command line argument \"" + name + "\" with value \"" +
                     qdra::log::EscapeOutsideText(value) + "\"");
    }
  }
}

// Appends to output without clearing it. Known options come first, so their place among the
// pass-through arguments is not kept.
void CommandLine::ToArguments(std::vector<std::string>& output) const {
  for (const auto& entry : given_) {
    std::string text;
    entry.second->Format(text);
    if (!text.empty()) output.push_back(std::move(text));
  }
  output.insert(output.end(), passThrough_.begin(), passThrough_.end());
}

// Stores the value as it is, without the trimming and refusals of Parse. The handle itself goes
// into given_, so ToArguments writes the option even if it was never registered.
void CommandLine::Set(const std::shared_ptr<ArgumentFormatter<std::string>>& handle,
                      const std::string& value) {
  *handle->Variable() = value;
  given_[handle->Name()] = handle;
}

void CommandLine::Set(const std::shared_ptr<ArgumentFormatter<bool>>& handle, bool value) {
  *handle->Variable() = value;
  given_[handle->Name()] = handle;
}

void CommandLine::Set(const std::shared_ptr<ArgumentFormatter<int>>& handle, int value) {
  *handle->Variable() = value;
  given_[handle->Name()] = handle;
}

// Makes ToArguments write a registered option with whatever its variable holds; an unknown name is
// ignored.
void CommandLine::EnterGiven(const std::string& name) {
  auto known = formatters_.find(name);
  if (known != formatters_.end()) given_[name] = known->second;
}

void CommandLine::AppendPassThrough(const std::vector<std::string>& arguments) {
  passThrough_.insert(passThrough_.end(), arguments.begin(), arguments.end());
}

std::string TrimArgument(const std::string& argument) { return TrimSet(argument, kArgumentTrimSet); }

// Trims both sides of the first "=" separately, so --dir="D:\Games" becomes --dir=D:\Games, which
// trimming the whole text would not achieve.
std::string NormalizeArgument(const std::string& argument) {
  std::string::size_type separator = argument.find(kKeyValueSeparator);
  if (separator == std::string::npos) return TrimArgument(argument);
  return TrimArgument(argument.substr(0, separator)) + kKeyValueSeparator +
         TrimArgument(argument.substr(separator + kKeyValueSeparator.size()));
}

void SplitArguments(const std::vector<std::string>& argumentsWithProgram,
                    std::vector<std::string>& output) {
  if (argumentsWithProgram.size() == 2 && argumentsWithProgram[1].rfind("--elevated --", 0) == 0) {
    // An elevated relaunch hands its whole list over as one argument. Only a "--" at the start
    // of a word begins a new option, so a value such as D:\Games--Old stays whole.
    const std::string& joined = argumentsWithProgram[1];
    std::string::size_type start = 0;
    while (start < joined.size()) {
      // Starts one past the piece's own "--", which also makes joined[next - 1] a valid index. In
      // --elevated --lang=deDE the search stops at 11, after the blank at 10, and gives the pieces
      // --elevated and --lang=deDE.
      std::string::size_type next = start + 1;
      for (;;) {
        next = joined.find("--", next);
        if (next == std::string::npos || IsBlank(joined[next - 1])) break;
        ++next;
      }
      std::string::size_type end = (next == std::string::npos) ? joined.size() : next;
      std::string piece = NormalizeArgument(joined.substr(start, end - start));
      // Drops a bare "--", which names no option.
      if (piece.size() > 2) output.push_back(std::move(piece));
      start = end;
    }
    return;
  }
  // Index 0 is the program itself.
  for (std::size_t i = 1; i < argumentsWithProgram.size(); ++i)
    output.push_back(NormalizeArgument(argumentsWithProgram[i]));
}

void EscapeArgument(std::string& text) {
  std::string::size_type keep = text.find_last_not_of(" \t\\");
  text.erase(keep == std::string::npos ? 0 : keep + 1);
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == '\'' || text[i] == '"') {
      text.insert(i, 1, '\\');
      // The insertion moved the quote to i + 1; without this step the loop would meet it again and
      // never end.
      ++i;  // skip the quote itself
    }
  }
}

// Gives {[0]=a, [1]=b}, or {} for an empty list.
std::string FormatArgumentList(const std::vector<std::string>& arguments) {
  std::string text = "{";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) text += ", ";
    text += "[" + std::to_string(i) + "]=" + qdra::log::EscapeOutsideText(arguments[i]);
  }
  text += "}";
  return text;
}

// Takes an optional sign and decimal digits, nothing else; empty text or a lone sign is refused,
// and value is written only on success.
bool ParseIntArgument(const std::string& text, int& value) {
  std::string::size_type i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  std::int64_t magnitude = 0;
  // The negative range reaches one further, so -2147483648 is accepted and 2147483648 is not.
  // Checking after each digit also keeps the 64-bit magnitude from overflowing on long input.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > limit) return false;
  }
  value = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

std::string FormatIntArgument(int value) { return std::to_string(value); }

}  // namespace Bootstrapper
