// Coded errors: every failure the setup reports to the user carries a numeric code and a map of
// details. The code selects a localized description and forms the error-code text shown on the
// error screen; the details fill the description's placeholders.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <ostream>
#include <string>

namespace Bootstrapper {

using ErrorDetails = std::map<std::string, std::string>;

// The code that marks an error reported by the update agent.
constexpr std::int32_t kAgentErrorCode = 1000;
// The setup's generic code, whose text stands in for every code without a text of its own.
constexpr std::int32_t kGenericErrorCode = 1001;

class BootstrapperException : public std::exception {
 public:
  BootstrapperException(std::int32_t code, ErrorDetails details);
  ~BootstrapperException() override = default;

  // Coded errors carry no message text of their own.
  const char* what() const noexcept override { return "Unknown exception"; }

  std::int32_t code;
  std::int32_t agentCode = 0;
  ErrorDetails details;
  bool showMessageBox = false;

 protected:
  BootstrapperException(std::int32_t code, std::int32_t agentCode, ErrorDetails details,
                        bool showMessageBox);
};

// An error reported by the update agent: code 1000 with the agent's own code.
class AgentException : public BootstrapperException {
 public:
  AgentException(std::int32_t agentCode, ErrorDetails details);
};

// An error the user interface shows in a message box before it quits, instead of the error screen.
class NativeException : public BootstrapperException {
 public:
  NativeException(std::int32_t code, ErrorDetails details);
};

// "VMR" "QDN", the component tag right-aligned in three characters, and the code as eight
// upper-case hex digits (a negative code as its 32-bit two's complement). Never throws.
std::string FormatErrorCode(const std::string& tag, std::int32_t code);
std::string FormatSetupErrorCode(std::int32_t code);
std::string FormatAgentErrorCode(std::int32_t agentCode);

// True for an agent error: code 1000 with an agent code other than 0.
bool IsAgentError(const BootstrapperException& exception);
// The error-code text and the localized description the error screen shows for exception.
std::string ErrorCodeText(const BootstrapperException& exception);
std::string ErrorDescription(const BootstrapperException& exception);

// Localized descriptions; empty when the error-text tables are not registered.
std::string GetErrorDescription(std::int32_t code, const ErrorDetails& details);
std::string GetAgentErrorDescription(std::int32_t agentCode, const ErrorDetails& details);

// {a=1,b=2}: the pairs in name order; {} for none.
void WriteDetails(std::ostream& out, const ErrorDetails& details);
// The log form: BootstrapperException(code=..., details={...} (the closing parenthesis is
// absent by design of the log line).
void DescribeException(std::ostream& out, const BootstrapperException& exception);

// The help link of the error screen: "http://" + the redirect host + "/App/<locale>/setup/error/"
// + the error-code text.
std::string FormatErrorLink(const std::string& locale, const std::string& errorCodeText);
// The host of the maker's redirect service that serves the help links; a build setting, which a
// test or the settings may replace.
const std::string& GetErrorLinkHost();
void SetErrorLinkHost(const std::string& host);

}  // namespace Bootstrapper
