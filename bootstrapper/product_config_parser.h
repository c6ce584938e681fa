// Reads what the setup needs from a product configuration (the content system's JSON description
// of a product): the update tags of the Windows platform and the update method. Behind an
// interface, so the content-system product wrapper does not depend on the document's layout.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Bootstrapper {

class ProductConfigParser {
 public:
  virtual ~ProductConfigParser() = default;
  // Reads text as a JSON object, replacing the document read before; an empty text keeps the
  // document held so far. Throws the JSON reader's exception (a json::Exception) on a text that
  // is not a valid JSON object.
  virtual void Parse(const std::string& text) = 0;
  // The string elements of platform.win.config.tags, in document order; other elements are
  // skipped, and a missing member or one of another type gives an empty list.
  virtual std::vector<std::string> GetTags() const = 0;
  // all.config.update_method when it is a string, otherwise empty.
  virtual std::string GetUpdateMethod() const = 0;
};

// The parser the worker gives the agent product.
std::unique_ptr<ProductConfigParser> CreateJsonProductConfigParser();

}  // namespace Bootstrapper
