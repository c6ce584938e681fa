/*
 * Compares code texts, descriptions, log lines and help links with literal strings. The middle
 * test sends setup, agent and native exceptions through the same functions to show which component
 * each one is reported under. It needs the error texts registered, and the link test changes the
 * shared host, so both put the global state back at the end.
 */
#include "bootstrapper/coded_error.h"

#include <gtest/gtest.h>

#include <sstream>

#include "bootstrapper/localized_text_table.h"

namespace Bootstrapper {
namespace {

TEST(CodedErrorTest, ErrorCodeTexts) {
  // 12 is 0xC, 2601 is 0xA29, and -1 becomes FFFFFFFF.
  EXPECT_EQ(FormatSetupErrorCode(12), "VMRQDNBTS0000000C");
  EXPECT_EQ(FormatAgentErrorCode(2601), "VMRQDNAGT00000A29");
  EXPECT_EQ(FormatAgentErrorCode(2600), "VMRQDNAGT00000A28");
  EXPECT_EQ(FormatSetupErrorCode(-1), "VMRQDNBTSFFFFFFFF");
  EXPECT_EQ(FormatErrorCode("X", 1), "VMRQDN  X00000001");
  EXPECT_EQ(FormatSetupErrorCode(1000).size(), 17u);
}

TEST(CodedErrorTest, WhichComponentAnExceptionShows) {
  // Without this the descriptions would be empty.
  InitializeErrorTexts("enUS");
  struct Case {
    BootstrapperException exception;
    std::string codeText;
    std::string description;
    std::string log;
  };
  // Agent code 0 falls back to the setup's 1000, 0x3E8. Codes 1000 and 2600 get the generic text
  // with their own number in it.
  const Case cases[] = {
      {BootstrapperException(12, {}), "VMRQDNBTS0000000C", "Your hard drive is full! Please clear some space and try again.",
       "BootstrapperException(code=VMRQDNBTS0000000C, details={}"},
      {AgentException(0, {}), "VMRQDNBTS000003E8", "Whoops! Looks like something broke. Error Code: 1000",
       "BootstrapperException(code=VMRQDNBTS000003E8, details={}"},
      {AgentException(2600, {{"b", "2"}, {"a", "1"}}), "VMRQDNAGT00000A28",
       "Whoops! Looks like something broke. Error Code: 2600", "AgentException(code=VMRQDNAGT00000A28, details={a=1,b=2}"},
      {NativeException(16, {}), "VMRQDNBTS00000010",
       "Please close this program, and run the game launcher directly from your game directory.",
       "BootstrapperException(code=VMRQDNBTS00000010, details={}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCodeText(c.exception), c.codeText);
    EXPECT_EQ(ErrorDescription(c.exception), c.description);
    std::ostringstream log;
    DescribeException(log, c.exception);
    EXPECT_EQ(log.str(), c.log);
    EXPECT_STREQ(c.exception.what(), "Unknown exception");
  }
  EXPECT_TRUE(cases[3].exception.showMessageBox);
  EXPECT_FALSE(cases[2].exception.showMessageBox);
  EXPECT_EQ(cases[2].exception.code, 1000);
  ReleaseErrorTexts();
}

TEST(CodedErrorTest, HelpLink) {
  // Has to be a copy: the getter returns a reference to the string that SetErrorLinkHost
  // overwrites, and the old host is needed for the last line.
  const std::string host = GetErrorLinkHost();
  EXPECT_EQ(FormatErrorLink("deDE", "VMRQDNBTS0000000C"), "http://" + host + "/App/deDE/setup/error/VMRQDNBTS0000000C");
  SetErrorLinkHost("redirect.test");
  EXPECT_EQ(FormatErrorLink("enUS", FormatAgentErrorCode(2601)), "http://redirect.test/App/enUS/setup/error/VMRQDNAGT00000A29");
  SetErrorLinkHost(host);
}

}  // namespace
}  // namespace Bootstrapper
