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

// The setup's own error codes, each with a localized description in the "BTS" text table.
enum SetupErrorCode : std::int32_t {
  SETUP_ERROR_PLATFORM_IN_USE = 10,          // the platform runs under another user account
  SETUP_ERROR_ALREADY_RUNNING = 11,          // another copy of the setup runs
  SETUP_ERROR_DISK_FULL = 12,
  SETUP_ERROR_FILE_IN_USE = 13,              // "filename": a file the agent could not patch
  SETUP_ERROR_PLATFORM_NAME_IS_A_FILE = 14,  // "filename": a file where the maker's folder goes
  SETUP_ERROR_DIRECTORY_NOT_PERMITTED = 15,  // "directory"
  SETUP_ERROR_RUN_LAUNCHER_DIRECTLY = 16,    // a multi-game setup without its game arguments
  SETUP_ERROR_LOG_IN_AS_ADMINISTRATOR = 35,
  SETUP_ERROR_RUN_AS_ADMINISTRATOR = 36,
  SETUP_ERROR_SECONDARY_LOGON_DISABLED = 37,
  SETUP_ERROR_PATCH_SERVICE_UNREACHABLE = 40,
  SETUP_ERROR_PATCH_INFORMATION = 41,
  SETUP_ERROR_CREATE_DIRECTORY = 50,         // "directory"
  SETUP_ERROR_CREATE_FILE = 51,              // "file"
  SETUP_ERROR_WRITE_FILE = 52,               // "file"
  SETUP_ERROR_CONTENT = 74,                  // content that could not be had or installed
  SETUP_ERROR_PATH_TOO_LONG = 90,
  SETUP_ERROR_RESTART = 91,                  // the setup could not start its next copy
  SETUP_ERROR_AGENT_LAUNCH = 92,             // the agent could not be started or reached
  SETUP_ERROR_PLATFORM_START = 93,
  SETUP_ERROR_PLATFORM_BUSY = 94,
  // The code that marks an error reported by the update agent.
  SETUP_ERROR_AGENT = 1000,
  // The generic code, whose text stands in for every code without a text of its own.
  SETUP_ERROR_GENERIC = 1001,
  // An unexpected failure, its text under "message".
  SETUP_ERROR_UNEXPECTED = 2000,
};

constexpr std::int32_t kAgentErrorCode = SETUP_ERROR_AGENT;
constexpr std::int32_t kGenericErrorCode = SETUP_ERROR_GENERIC;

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
