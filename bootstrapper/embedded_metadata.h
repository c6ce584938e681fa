// The metadata document that whoever built the executable put into its certificate table: a
// JSON object with an optional expiry ("expires_at", milliseconds since 1970 as a decimal
// string), the analytics session ("session") and client id ("client_id").
//
// The table lies outside the signed content, so the text is untrusted: it is bounded in size,
// only read as JSON, and passed on only as one argument element.
#pragma once

#include <cstdint>
#include <string>

#include "json/elements.h"

namespace Bootstrapper {

class EmbeddedMetadata {
public:
    // Reads the running executable's embedded text.
    EmbeddedMetadata();
    // Reads the given text against the given "now" (100 ns units since 1970-01-01 UTC).
    EmbeddedMetadata(const std::string& text, int64_t now100ns);

    // The member's string value; empty when expired, missing or not a string.
    std::string GetValue(const std::string& name) const;
    // Base64 of the raw text; empty when expired or without raw text.
    std::string GetEncoded() const;
    bool IsExpired() const { return expired_; }

    // Whether "expires_at" of object lies at or before now.
    static bool IsExpiredAt(const json::Object& object, int64_t now100ns);
    // The system clock in 100 ns units since 1970-01-01 UTC.
    static int64_t Now100ns();

private:
    void Load(const std::string& text, int64_t now100ns);

    bool expired_ = false;
    std::string raw_;
    json::Object object_;
};

}  // namespace Bootstrapper
