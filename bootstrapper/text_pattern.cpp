/*
 * Compiles an expression once and shares it, unchanged, among searches that each create their own
 * match data; a failed compilation leaves code_ null, which FindFirst tests for and
 * pcre2_code_free accepts.
 */
#include "bootstrapper/text_pattern.h"

// Must precede pcre2.h, which uses it to select the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace Bootstrapper {

TextPattern::TextPattern(const char* expression) : code_(nullptr) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
}

TextPattern::~TextPattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool TextPattern::FindFirst(const char* text, size_t length, int group, std::string& out) const {
    auto* code = static_cast<pcre2_code*>(code_);
    if (!code || !text || group < 0) return false;
    // Match data per call: a search may run on several threads at once.
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!match) return false;
    bool found = false;
    const int count = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), length, 0, 0, match, nullptr);
    if (count > 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
        // Group n starts at ovector[2n] and ends at ovector[2n + 1]. count is the highest matched
        // group plus one, so later groups are treated as empty.
        if (group < count && ovector[2 * group] != PCRE2_UNSET) {
            out.assign(text + ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]);
        } else {
            out.clear();
        }
        found = true;
    }
    pcre2_match_data_free(match);
    return found;
}

}  // namespace Bootstrapper
