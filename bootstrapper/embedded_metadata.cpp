/*
 * Parses the metadata text once, at construction, and answers later lookups from the result. Load
 * stores the raw text last, after the size, syntax and expiry checks have passed. Single values
 * need only an unexpired document, but the encoded form needs that raw text, so a document that
 * breaks off halfway can still give values without being passed on whole.
 */
#include "bootstrapper/embedded_metadata.h"

#include <chrono>
#include <limits>

#include "bootstrapper/base64.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/certificate_table.h"
#include "bootstrapper/main_log.h"
#include "json/exception.h"
#include "json/member_readers.h"
#include "json/reader.h"

namespace Bootstrapper {

EmbeddedMetadata::EmbeddedMetadata() { Load(ReadEmbeddedMetadata(), Now100ns()); }

EmbeddedMetadata::EmbeddedMetadata(const std::string& text, int64_t now100ns) { Load(text, now100ns); }

int64_t EmbeddedMetadata::Now100ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

void EmbeddedMetadata::Load(const std::string& text, int64_t now100ns) {
    if (text.empty()) return;
    if (text.size() > kMaximumMetadataSize) {
        LogMainWarning("Embedded data ignored: " + std::to_string(text.size()) + " bytes is more than " +
                       std::to_string(kMaximumMetadataSize));
        return;
    }
    try {
        json::Reader::Read(object_, text);
    } catch (const json::Exception&) {
        return;  // the members read before the error still answer; no raw text, not expired
    }
    if (IsExpiredAt(object_, now100ns)) {
        expired_ = true;
        return;
    }
    raw_ = text;
}

// Anything but an optional sign followed by digits counts as no expiry, so a malformed date leaves
// the document usable.
bool EmbeddedMetadata::IsExpiredAt(const json::Object& object, int64_t now100ns) {
    std::string text;
    if (!json::TryGetString(object, "expires_at", text) || text.empty()) return false;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return false;
    int64_t milliseconds = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        // Tested before multiplying, since signed overflow is undefined. After 922337203685477580
        // a digit 7 still fits, an 8 does not. The scan goes on after an overflow because a later
        // non-digit still makes the text malformed.
        if (milliseconds > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) overflow = true;
        else milliseconds = milliseconds * 10 + (c - '0');
    }
    // A negative time lies before 1970 and has passed, however large its digits, hence this check
    // before the overflow one.
    if (negative) return true;
    if (overflow) return false;  // further away than any clock reaches
    // Compared in 100 ns units; a value that cannot be scaled lies beyond any clock.
    if (milliseconds > std::numeric_limits<int64_t>::max() / 10000) return false;
    return now100ns >= milliseconds * 10000;
}

std::string EmbeddedMetadata::GetValue(const std::string& name) const {
    if (expired_) return std::string();
    std::string value;
    if (!json::TryGetString(object_, name, value)) return std::string();
    return value;
}

std::string EmbeddedMetadata::GetEncoded() const {
    if (expired_ || raw_.empty()) return std::string();
    return Base64Encode(raw_);
}

}  // namespace Bootstrapper
