#include "bootstrapper/product_config_parser.h"

#include "json/elements.h"
#include "json/member_readers.h"
#include "json/reader.h"

namespace Bootstrapper {

namespace {

class JsonProductConfigParser final : public ProductConfigParser {
 public:
  void Parse(const std::string& text) override {
    if (text.empty()) return;
    // A new document replaces the old one: the agent product is updated again after a recovery,
    // and reading into the held members would fail on the first name already there.
    json::Object document;
    json::Reader::Read(document, text);
    document_ = std::move(document);
  }

  std::vector<std::string> GetTags() const override {
    std::vector<std::string> tags;
    json::Object platform, win, config;
    if (!json::TryGetObject(document_, "platform", platform) || !json::TryGetObject(platform, "win", win) ||
        !json::TryGetObject(win, "config", config))
      return tags;
    auto member = config.Find("tags");
    if (member == config.End() || !member->element.IsArray()) return tags;
    const json::Array& array = member->element.CastToArray();
    tags.reserve(array.Size());
    for (auto element = array.Begin(); element != array.End(); ++element)
      if (element->IsString()) tags.push_back(element->CastToString().Value());
    return tags;
  }

  std::string GetUpdateMethod() const override {
    std::string method;
    json::Object all, config;
    if (json::TryGetObject(document_, "all", all) && json::TryGetObject(all, "config", config))
      json::TryGetString(config, "update_method", method);
    return method;
  }

 private:
  json::Object document_;
};

}  // namespace

std::unique_ptr<ProductConfigParser> CreateJsonProductConfigParser() {
  return std::make_unique<JsonProductConfigParser>();
}

}  // namespace Bootstrapper
