// Joining the setup's folder and file paths without ever cutting one: a path cut to fit its
// buffer names another file, so a result that does not fit is refused instead.
#pragma once

#include <cstddef>
#include <string>

namespace Bootstrapper {

// The longest path the setup builds, in bytes without the terminator.
constexpr size_t kMaxBuiltPath = 260;

// first, exactly one separator, then second without its leading separators; every separator of
// the result in the style of the first one found in it ('\' when there is none). True with the
// result in out; false (out empty) when the result would be longer than maxLength bytes.
bool JoinBoundedPath(std::string& out, const std::string& first, const std::string& second,
                     size_t maxLength = kMaxBuiltPath);

// The result of JoinBoundedPath, or empty when it does not fit.
std::string JoinedPath(const std::string& first, const std::string& second, size_t maxLength = kMaxBuiltPath);

}  // namespace Bootstrapper
