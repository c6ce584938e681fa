// The command-line model shared by the setup's own options and the options it hands to the
// platform application: named options "--name" or "--name=value", each bound to one typed variable
// of the owning command line, plus the arguments that name no option (pass-through arguments).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Bootstrapper {

// One option: converts its value text into the bound variable and writes the option back out.
class ArgumentFormatterBase {
 public:
  explicit ArgumentFormatterBase(std::string name);
  virtual ~ArgumentFormatterBase() = default;

  // Converts the value text into the bound variable. False when the text is not acceptable; the
  // variable then keeps its value.
  virtual bool Parse(const std::string& value) = 0;
  // Assigns the option's argument text to output; leaves output untouched when the option has
  // nothing to contribute (a false flag).
  virtual void Format(std::string& output) const = 0;

  const std::string& Name() const { return name_; }

 protected:
  // The value with every quote character removed from both of its ends.
  std::string TrimQuotes(const std::string& value) const;

 private:
  std::string name_;
  std::string quoteCharacters_;
};

// The formatter of an option of type T (int, bool or std::string). The variable belongs to the
// owning command line's value record; the formatter never owns it.
template <typename T>
class ArgumentFormatter final : public ArgumentFormatterBase {
 public:
  ArgumentFormatter(std::string name, T* variable)
      : ArgumentFormatterBase(std::move(name)), variable_(variable) {}

  bool Parse(const std::string& value) override;
  void Format(std::string& output) const override;

  T* Variable() const { return variable_; }

 private:
  T* variable_;
};

// The three conversions (command_line.cpp).
template <> bool ArgumentFormatter<std::string>::Parse(const std::string& value);
template <> void ArgumentFormatter<std::string>::Format(std::string& output) const;
template <> bool ArgumentFormatter<bool>::Parse(const std::string& value);
template <> void ArgumentFormatter<bool>::Format(std::string& output) const;
template <> bool ArgumentFormatter<int>::Parse(const std::string& value);
template <> void ArgumentFormatter<int>::Format(std::string& output) const;

using FormatterMap = std::map<std::string, std::shared_ptr<ArgumentFormatterBase>>;

// Base of both command lines. Not copyable as such: the formatters point into the owner's value
// record, so a copy must be built by the owner with fresh formatters.
class CommandLine {
 public:
  CommandLine() = default;
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  virtual ~CommandLine() = default;

  // Creates a formatter for name bound to variable; replaces an earlier one of the same name.
  void AddOption(const char* name, std::string* variable);
  void AddOption(const char* name, int* variable);
  void AddOption(const char* name, bool* variable);
  // Stores formatter in the formatter map under its own name.
  void Register(const std::shared_ptr<ArgumentFormatterBase>& formatter);

  // Parses arguments (without the program path): known options fill their variables and become
  // given; every other argument is kept as pass-through, in order. A bad value is logged as a
  // warning and dropped. Never throws on bad input.
  void Parse(const std::vector<std::string>& arguments);

  // Appends the given options in byte-wise name order, then the pass-through arguments. The
  // output is not cleared first.
  void ToArguments(std::vector<std::string>& output) const;

  // Stores value in the handle's variable and records the option as given.
  void Set(const std::shared_ptr<ArgumentFormatter<std::string>>& handle, const std::string& value);
  void Set(const std::shared_ptr<ArgumentFormatter<bool>>& handle, bool value);
  void Set(const std::shared_ptr<ArgumentFormatter<int>>& handle, int value);

  const FormatterMap& Formatters() const { return formatters_; }
  const FormatterMap& GivenOptions() const { return given_; }
  const std::vector<std::string>& PassThroughArguments() const { return passThrough_; }

 protected:
  // For the owners' copy constructors: enter the formatter of name as given (nothing when this
  // command line has no such option), and take over pass-through arguments.
  void EnterGiven(const std::string& name);
  void AppendPassThrough(const std::vector<std::string>& arguments);

 private:
  FormatterMap formatters_;
  FormatterMap given_;
  std::vector<std::string> passThrough_;
};

// The text with every character of the argument trim set (space, \f, \n, \r, \t, \v and the
// double quote) removed from both ends.
std::string TrimArgument(const std::string& argument);

// Trims the argument; when it holds an "=", the parts before and after the first one are trimmed
// separately and joined again with one "=".
std::string NormalizeArgument(const std::string& argument);

// Splits an argument list that starts with the program path into normalized arguments, appended
// to output. A single argument that begins with "--elevated --" (the form an elevated relaunch
// passes) is cut again into its options.
void SplitArguments(const std::vector<std::string>& argumentsWithProgram,
                    std::vector<std::string>& output);

// SplitArguments over this process's own arguments.
void SplitProcessArguments(std::vector<std::string>& output);

// Prepares a path for another program's command line: drops trailing spaces, tabs and
// backslashes, and puts a backslash before every single and double quote.
void EscapeArgument(std::string& text);

// The log form of an argument list: {[0]=a, [1]=b}, each argument escaped as outside text; an
// empty list gives {}.
std::string FormatArgumentList(const std::vector<std::string>& arguments);

// An optional sign and one or more decimal digits, nothing else, within the signed 32-bit range.
bool ParseIntArgument(const std::string& text, int& value);
std::string FormatIntArgument(int value);

}  // namespace Bootstrapper
