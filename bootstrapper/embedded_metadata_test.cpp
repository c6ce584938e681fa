/*
 * Gives the metadata class fixed texts and a fixed clock, so the results depend neither on the
 * system time nor on the running executable. One test moves the expiry around that clock, the
 * other feeds broken, empty, oversized and wrongly typed documents.
 */
#include "bootstrapper/embedded_metadata.h"

#include <gtest/gtest.h>

#include "bootstrapper/base64.h"

namespace Bootstrapper {
namespace {

constexpr int64_t kNowMs = 1765000000000;
constexpr int64_t kNow100ns = kNowMs * 10000;

// The expiry is inserted as raw JSON, so each case brings its own quotes and one can pass a bare
// number.
std::string Document(const std::string& expiresAt) {
    return "{\"expires_at\":" + expiresAt + ",\"session\":\"12345\",\"client_id\":\"abc\"}";
}

TEST(EmbeddedMetadata, Expiry) {
    struct Case {
        std::string expiresAt;  // JSON text of the member
        bool expired;
    };
    // The first three cases lie one millisecond before, at and after the clock: the expiry moment
    // itself already counts as expired.
    const Case cases[] = {
        {"\"" + std::to_string(kNowMs - 1) + "\"", true},
        {"\"" + std::to_string(kNowMs) + "\"", true},
        {"\"" + std::to_string(kNowMs + 1) + "\"", false},
        {"\"+" + std::to_string(kNowMs + 1) + "\"", false},
        {"\"-5\"", true},
        {"\"\"", false},
        {"\" 1\"", false},
        {"\"12x\"", false},
        {"\"-\"", false},
        {"\"99999999999999999999999\"", false},
        {"12", false},  // not a string
    };
    for (const Case& c : cases) {
        const std::string text = Document(c.expiresAt);
        const EmbeddedMetadata document(text, kNow100ns);
        EXPECT_EQ(document.IsExpired(), c.expired) << c.expiresAt;
        EXPECT_EQ(document.GetValue("session"), c.expired ? "" : "12345") << c.expiresAt;
        EXPECT_EQ(document.GetValue("client_id"), c.expired ? "" : "abc") << c.expiresAt;
        // The encoded form must hold the original text byte for byte, not a rewritten document.
        EXPECT_EQ(document.GetEncoded(), c.expired ? "" : Base64Encode(text)) << c.expiresAt;
    }
}

TEST(EmbeddedMetadata, BrokenOrMissingText) {
    const EmbeddedMetadata broken("{\"session\":\"777\",\"client_id\":", kNow100ns);
    EXPECT_EQ(broken.GetValue("session"), "777");  // read before the error
    EXPECT_EQ(broken.GetEncoded(), "");
    EXPECT_FALSE(broken.IsExpired());
    const EmbeddedMetadata empty("", kNow100ns);
    EXPECT_EQ(empty.GetValue("session"), "");
    EXPECT_EQ(empty.GetEncoded(), "");
    // This JSON is well formed, so the missing session shows that oversized text is refused before
    // parsing.
    const EmbeddedMetadata huge("{\"session\":\"" + std::string(20000, '1') + "\"}", kNow100ns);
    EXPECT_EQ(huge.GetValue("session"), "");
    EXPECT_EQ(huge.GetEncoded(), "");
    const EmbeddedMetadata other("{\"session\":5}", kNow100ns);
    EXPECT_EQ(other.GetValue("session"), "");
}

}  // namespace
}  // namespace Bootstrapper
