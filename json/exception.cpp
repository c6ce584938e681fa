#include "json/exception.h"

namespace json {

Exception::Exception(const std::string& message) : std::runtime_error(message) {}

// Out of line, so the vtable lives in one unit.
Exception::~Exception() = default;

}  // namespace json
