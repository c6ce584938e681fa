// A regular expression (PCRE, default options) compiled once and searched for its first match,
// for the setup's small text formats: media settings lines and game configuration lines.
#pragma once

#include <cstddef>
#include <string>

namespace Bootstrapper {

class TextPattern {
public:
    // Compiles expression; a pattern that does not compile never matches.
    explicit TextPattern(const char* expression);
    ~TextPattern();
    TextPattern(const TextPattern&) = delete;
    TextPattern& operator=(const TextPattern&) = delete;

    // Searches text[0, length) from its start; on the first match writes capture group `group`
    // (empty when that group took no part) into out and returns true. False when nothing matches
    // or no memory is left; out is then unchanged. Safe from several threads at once.
    bool FindFirst(const char* text, size_t length, int group, std::string& out) const;

private:
    void* code_;  // pcre2_code
};

}  // namespace Bootstrapper
