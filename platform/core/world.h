// The simulated Windows world a test or the demo controls: where the drives live (the prefix)
// and the settings of $PLATFORM_PREFIX/platform.conf (`key = value` lines, `#` comments). The
// keys are listed in platform/README.md.
#pragma once

#include <istream>
#include <map>
#include <string>

#include "platform/core/win32_types.h"

namespace platform::world {

// Root folder of the world: $PLATFORM_PREFIX, else a folder under the user's data directory.
// Created on first use.
const std::string& Prefix();

// A setting from platform.conf (read once, on first use), or `fallback` when absent.
std::string Value(const std::string& key, const std::string& fallback = std::string());
// The setting as a number, or `fallback` when absent or not a number.
long long Number(const std::string& key, long long fallback);
// True for 1/true/yes/on/accept, false for 0/false/no/off/decline, else `fallback`.
bool Flag(const std::string& key, bool fallback);

// The settings of platform.conf text: per line, everything from '#' on is dropped; a line with
// '=' gives key = value, both trimmed of blanks; a later line wins; a line without a key or
// without '=' is ignored.
std::map<std::string, std::string> ParseSettings(std::istream& text);

// Every setting whose key starts with `prefix`, as key -> value.
std::map<std::string, std::string> WithPrefix(const std::string& prefix);

// Tests only: overrides a setting in this process (an empty value removes it).
void Set(const std::string& key, const std::string& value);

// Tests only: points the world at another prefix and reloads platform.conf from there.
void ResetForTesting(const std::string& prefix);

// Tests only: makes a fresh, empty folder for a world (under $TMPDIR, else /tmp) and returns its
// path; empty when it cannot be made.
std::string MakeScratchPrefix();

// Tests only: removes `path` and everything below it, never following links. True when nothing
// is left (also when it did not exist); refuses "/" and the empty path.
bool RemoveTree(const std::string& path);

}  // namespace platform::world
