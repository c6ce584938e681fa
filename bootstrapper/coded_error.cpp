/*
 * Turns coded failures into the texts that the user and the log get. IsAgentError alone decides,
 * for the code text, the description and the log line, whether an exception stands for the agent
 * or the setup, so the three agree. The tag "AGT" or "BTS" then goes into the code text and into
 * the lookup of the description. Help links take their host from one string shared by the whole
 * process.
 */
#include "bootstrapper/coded_error.h"

#include <cstdio>
#include <utility>

#include "bootstrapper/localized_text_table.h"

#ifndef THALGRIM_ERROR_LINK_HOST
#define THALGRIM_ERROR_LINK_HOST "support.velmora.example"
#endif

namespace Bootstrapper {

namespace {

// Built on the first call, so it is ready even during static initialization. Getter and setter
// share it, so a reference from GetErrorLinkHost shows a later change.
std::string& ErrorLinkHost() {
  static std::string host(THALGRIM_ERROR_LINK_HOST);
  return host;
}

}  // namespace

BootstrapperException::BootstrapperException(std::int32_t code, ErrorDetails details)
    : code(code), details(std::move(details)) {}

BootstrapperException::BootstrapperException(std::int32_t code, std::int32_t agentCode,
                                             ErrorDetails details, bool showMessageBox)
    : code(code), agentCode(agentCode), details(std::move(details)), showMessageBox(showMessageBox) {}

AgentException::AgentException(std::int32_t agentCode, ErrorDetails details)
    : BootstrapperException(kAgentErrorCode, agentCode, std::move(details), false) {}

NativeException::NativeException(std::int32_t code, ErrorDetails details)
    : BootstrapperException(code, 0, std::move(details), true) {}

std::string FormatErrorCode(const std::string& tag, std::int32_t code) {
  // 3 + 3 + 3 + 8 characters and the NUL make 18. The widths are minimums: a tag of more than
  // three characters would push the last hex digits out of the buffer.
  char buffer[18];
  std::snprintf(buffer, sizeof(buffer), "VMR%3s%3s%08X", "QDN", tag.c_str(),
                static_cast<unsigned int>(static_cast<std::uint32_t>(code)));
  return buffer;
}

std::string FormatSetupErrorCode(std::int32_t code) { return FormatErrorCode("BTS", code); }
std::string FormatAgentErrorCode(std::int32_t agentCode) { return FormatErrorCode("AGT", agentCode); }

// Agent code 0 counts as none, so AgentException(0, {}) is shown as setup error 1000, ending in
// BTS000003E8.
bool IsAgentError(const BootstrapperException& exception) {
  return exception.code == kAgentErrorCode && exception.agentCode != 0;
}

std::string ErrorCodeText(const BootstrapperException& exception) {
  return IsAgentError(exception) ? FormatAgentErrorCode(exception.agentCode)
                                 : FormatSetupErrorCode(exception.code);
}

std::string ErrorDescription(const BootstrapperException& exception) {
  return IsAgentError(exception) ? GetAgentErrorDescription(exception.agentCode, exception.details)
                                 : GetErrorDescription(exception.code, exception.details);
}

std::string GetErrorDescription(std::int32_t code, const ErrorDetails& details) {
  return DescribeErrorCode("BTS", code, details);
}

std::string GetAgentErrorDescription(std::int32_t agentCode, const ErrorDetails& details) {
  return DescribeErrorCode("AGT", agentCode, details);
}

void WriteDetails(std::ostream& out, const ErrorDetails& details) {
  out << "{";
  bool first = true;
  for (const auto& entry : details) {
    if (!first) out << ",";
    first = false;
    out << entry.first << "=" << entry.second;
  }
  out << "}";
}

void DescribeException(std::ostream& out, const BootstrapperException& exception) {
  if (IsAgentError(exception))
    out << "AgentException(code=" << FormatAgentErrorCode(exception.agentCode);
  else
    out << "BootstrapperException(code=" << FormatSetupErrorCode(exception.code);
  out << ", details=";
  WriteDetails(out, exception.details);
}

std::string FormatErrorLink(const std::string& locale, const std::string& errorCodeText) {
  return "http://" + ErrorLinkHost() + "/App/" + locale + "/setup/error/" + errorCodeText;
}

const std::string& GetErrorLinkHost() { return ErrorLinkHost(); }
void SetErrorLinkHost(const std::string& host) { ErrorLinkHost() = host; }

}  // namespace Bootstrapper
