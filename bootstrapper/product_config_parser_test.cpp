#include "bootstrapper/product_config_parser.h"

#include <gtest/gtest.h>

#include "json/exception.h"

namespace Bootstrapper {
namespace {

using Tags = std::vector<std::string>;

TEST(ProductConfigParserTest, Documents) {
  struct Case {
    const char* text;
    Tags tags;
    std::string method;
  };
  const Case cases[] = {
      {R"({"all":{"config":{"update_method":"containerless_krvx"}}})", {}, "containerless_krvx"},
      {R"({"platform":{"win":{"config":{"tags":[1,"Windows",true,"x86_32",null,{"a":"b"},["c"],"enUS"]}}}})",
       {"Windows", "x86_32", "enUS"}, ""},
      {R"({"all":{"config":{"update_method":7}}})", {}, ""},
      {R"({"platform":{"win":{"config":{"tags":"Windows"}}},"all":{"config":[]}})", {}, ""},
      {R"({"platform":{"win":[]},"all":"x"})", {}, ""},
      {R"({})", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parser = CreateJsonProductConfigParser();
    parser->Parse(c.text);
    EXPECT_EQ(parser->GetTags(), c.tags);
    EXPECT_EQ(parser->GetUpdateMethod(), c.method);
  }
}

TEST(ProductConfigParserTest, LaterParses) {
  auto parser = CreateJsonProductConfigParser();
  EXPECT_TRUE(parser->GetTags().empty());
  EXPECT_EQ(parser->GetUpdateMethod(), "");
  parser->Parse(R"({"all":{"config":{"update_method":"containerless_krvx"}}})");
  parser->Parse("");
  EXPECT_EQ(parser->GetUpdateMethod(), "containerless_krvx");
  // A second document of the same layout replaces the first (the agent is updated again after a
  // recovery), instead of failing on the member names already held.
  parser->Parse(R"({"all":{"config":{"update_method":"other"}}})");
  EXPECT_EQ(parser->GetUpdateMethod(), "other");
  // A broken document is the reader's exception; the held document stays.
  EXPECT_THROW(parser->Parse(R"({"all":)"), json::Exception);
  EXPECT_THROW(parser->Parse("[1]"), json::Exception);
  EXPECT_EQ(parser->GetUpdateMethod(), "other");
}

}  // namespace
}  // namespace Bootstrapper
