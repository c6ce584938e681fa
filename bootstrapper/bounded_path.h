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

// A folder the agent hands over as an absolute path: a drive letter, ':', a separator, then
// components that each stay what they say as Windows resolves them (no "." or "..", no empty
// component, no final '.' or ' ', no device name, no ':'; one final separator may end it). Any
// other form (relative, UNC, device or stream paths, an address) is refused, never repaired.
bool IsSafeFolderPath(const std::string& path);

// The result of JoinBoundedPath, or empty when it does not fit.
std::string JoinedPath(const std::string& first, const std::string& second, size_t maxLength = kMaxBuiltPath);

}  // namespace Bootstrapper
