/*
 * Collects one event through the setters and turns it into the URL-encoded body of one POST. The
 * setters store what they are given whatever the hit type is; Validate and WritePayload then pick
 * the parts that belong to it. Dispatch goes through its conditions first (enabled, a type, valid
 * values, a request) and writes the payload last, because each payload takes a number from a
 * counter shared by the whole process. What it posts holds its own copies and does not refer to
 * the sink.
 */
#include "analytics/sink_mp.h"

// Has to stand before the include: it selects the 8-bit library and makes the pcre2_ names without
// a suffix refer to it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <sstream>

#include "analytics/analytics_manager.h"
#include "analytics/log_sources.h"
#include "foundation/string.h"

namespace qdp::analytics {

namespace {

constexpr const char* kProtocolVersion = "1";
// The digits leave out 0, so an index ends before the first zero: dimension10 gives 1, and
// dimension0 does not match.
constexpr const char* kDimensionPattern = "dimension([1-9]+)+";
constexpr const char* kMetricPattern = "metric([1-9]+)+";
constexpr const char* kDimensionPrefix = "cd";
constexpr const char* kMetricPrefix = "cm";
constexpr const char* kValidationFailed = "Pre-dispatch validation failed: ";

// Shared by every sink of the process: the first payload carries z=1.
std::atomic<uint32_t> g_cacheBuster{1};

bool StartsWithI(const std::string& text, const char* prefix) {
    return Velmora::String::EqualNI(text.c_str(), prefix, Velmora::String::Length(prefix));
}

// Returns nothing, so Validate joins it to its result with the comma operator: the warning is
// logged first, then false is returned.
void Warn(const std::string& text) { QDRA_LOG(MeasurementLog(), qdra::log::LEVEL_WARNING) << kValidationFailed << text; }

// The index the pattern's group captures in the first match; -1 when there is none. The pattern
// is compiled with the default options for each call, so the match is case-sensitive.
int32_t CustomIndex(const char* pattern, const std::string& name) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
    if (!code) return -1;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    // Stays -1 when nothing matches, when matching fails and when the index has more than nine
    // digits. The caller then drops the parameter without a warning.
    int32_t index = -1;
    // On success the result is the highest captured group plus one, so 2 or more means that the
    // index group took part. Its start and end offsets are entries 2 and 3 of the vector; entries
    // 0 and 1 are the whole match.
    if (match && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match, nullptr) >= 2) {
        const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match);
        if (vector[2] != PCRE2_UNSET && vector[3] > vector[2]) {
            const std::string digits = name.substr(vector[2], vector[3] - vector[2]);
            // Nine digits at most: every index of that many fits a signed 32-bit number.
            if (digits.size() <= 9) index = static_cast<int32_t>(std::stol(digits));
        }
    }
    // Each path after a successful compile ends here, so both objects are freed once. A null match
    // is accepted by this call.
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return index;
}

}  // namespace

// Fills in what no setter can supply later: tracking id, application name and page-view host.
// Application version and client id come with SetHeader, and without it Validate stops the hit.
SinkMP::SinkMP(const Config& config) : collectionUrl_(config.collectionUrl) {
    header_.protocolVersion = kProtocolVersion;
    header_.trackingId = config.trackingId;
    header_.applicationName = config.applicationName;
    pageview_.host = config.documentHost;
}

std::shared_ptr<Sink> MakeSinkMP(const SinkMP::Config& config) { return std::make_shared<SinkMP>(config); }

// The names are compared exactly. An unknown one leaves the type as it was, which is HIT_NONE on a
// fresh sink.
void SinkMP::SetType(const std::string& type) {
    if (type == "pageview") {
        hitType_ = HIT_PAGEVIEW;
    } else if (type == "event") {
        hitType_ = HIT_EVENT;
    } else if (type == "screenview") {
        hitType_ = HIT_SCREENVIEW;
    }
}

void SinkMP::SetIntField(const IntField& field) {
    if (field.name == "value") {
        // -1 equals the default and is not sent; 0 is a real value and goes out as ev=0.
        event_.value = field.value;
    } else if (StartsWithI(field.name, "metric")) {
        SetCustomMetric(field.name, field.value);
    }
}

void SinkMP::SetBoolField(const BoolField& field) {
    if (StartsWithI(field.name, "dimension")) SetCustomDimension(field.name, field.value ? "1" : "0");
}

void SinkMP::SetStringField(const StringField& field) {
    const std::string& name = field.name;
    if (name == "pageview") {
        pageview_.page = field.value;
    } else if (name == "title") {
        pageview_.title = field.value;
    } else if (name == "category") {
        event_.category = field.value;
    } else if (name == "action") {
        event_.action = field.value;
    } else if (name == "label") {
        event_.label = field.value;
    } else if (name == "screen") {
        screenview_.screenName = field.value;
    } else if (StartsWithI(name, "dimension")) {
        // Encoded here because the writer puts out its value unchanged: "a b" is stored as a%20b.
        // The other texts are stored raw and encoded in WritePayload, so encoding them here would
        // do it twice.
        SetCustomDimension(name, http::Escape(field.value));
    } else if (name == "user_agent_override") {
        header_.userAgent = field.value;
    }
}

void SinkMP::SetHeader(const EventHeader& header) {
    header_.userLanguage = header.locale;
    header_.applicationVersion = header.applicationVersion;
    header_.clientId = header.clientId;
    pageview_.region = header.region;
    // With 0 the stored id is left alone, so a fresh sink sends no uid parameter.
    if (header.userId != 0) header_.userId = std::to_string(header.userId);
}

void SinkMP::SetCustomDimension(const std::string& name, const std::string& value) {
    SetCustomParameter(kDimensionPattern, kDimensionPrefix, "dimension", name, value, dimensions_);
}

void SinkMP::SetCustomMetric(const std::string& name, int32_t value) {
    SetCustomParameter(kMetricPattern, kMetricPrefix, "metric", name, std::to_string(value), metrics_);
}

void SinkMP::SetCustomParameter(const char* pattern, const char* prefix, const char* what, const std::string& name,
                                const std::string& value, std::unordered_map<int32_t, CustomParameterWriter>& map) {
    const int32_t index = CustomIndex(pattern, name);
    if (index < 0) return;
    const auto existing = map.find(index);
    // The first value wins here, while a plain field such as title takes the latest. The warning
    // shows the whole stored parameter, for example &cd3=a%20b.
    if (existing != map.end()) {
        QDRA_LOG(MeasurementLog(), qdra::log::LEVEL_WARNING)
            << "A value is already set for " << what << " at index " << index
            << ", keeping existing value. existing_value=" << existing->second();
        return;
    }
    map.emplace(index, CustomParameterWriter(prefix, index, value));
}

// Stops at the first failure, so a dropped hit gives one warning and the order of the checks
// decides which. Language, user id, user agent, label, value and title are optional and not
// checked.
bool SinkMP::Validate() {
    if (header_.applicationName.empty()) return Warn("[Header] missing application name"), false;
    if (header_.applicationVersion.empty()) return Warn("[Header] missing application version"), false;
    if (header_.protocolVersion != kProtocolVersion) {
        return Warn("[Header] protocol version invalid or unspecified. protocol_version=" + header_.protocolVersion), false;
    }
    if (header_.trackingId.empty()) return Warn("[Header] missing tracking id"), false;
    if (header_.clientId.empty()) return Warn("[Header] missing client id"), false;
    switch (hitType_) {
    case HIT_EVENT:
        if (event_.category.empty()) return Warn("[Event] missing category"), false;
        if (event_.action.empty()) return Warn("[Event] missing action"), false;
        break;
    case HIT_PAGEVIEW:
        if (pageview_.host.empty()) return Warn("[Pageview] missing host"), false;
        if (pageview_.page.empty()) return Warn("[Pageview] missing page"), false;
        if (pageview_.region.empty()) return Warn("[Pageview] missing region"), false;
        break;
    case HIT_SCREENVIEW:
        if (screenview_.screenName.empty()) return Warn("[Screenview] missing screen"), false;
        break;
    // Reached only when Validate is called directly; Dispatch turns this type away before.
    case HIT_NONE:
        break;
    }
    return true;
}

// Does no checks of its own: a required value that is empty would go out as an empty parameter, so
// Validate has to come first.
std::string SinkMP::WritePayload() {
    using http::Escape;
    std::ostringstream out;
    // Tracking id, client id, language and the page-view host are percent-encoded as well: the
    // region comes from a geo-IP answer, and a '&' or '=' in it would add parameters to the hit.
    // Their normal values are made of unreserved characters only and go out unchanged.
    out << "v=" << header_.protocolVersion << "&tid=" << Escape(header_.trackingId) << "&cid=" << Escape(header_.clientId)
        << "&z=" << g_cacheBuster.fetch_add(1) << "&an=" << Escape(header_.applicationName)
        << "&av=" << Escape(header_.applicationVersion) << "&ul=" << Escape(header_.userLanguage);
    if (!header_.userAgent.empty()) out << "&ua=" << Escape(header_.userAgent);
    if (!header_.userId.empty()) out << "&uid=" << Escape(header_.userId);
    // The maps are unordered, so several dimensions can come out in any order; only the sequence
    // of dimensions, metrics and hit parameters is fixed.
    for (const auto& [index, writer] : dimensions_) out << writer();
    for (const auto& [index, writer] : metrics_) out << writer();
    switch (hitType_) {
    case HIT_EVENT:
        out << "&t=event&ec=" << Escape(event_.category) << "&ea=" << Escape(event_.action);
        if (!event_.label.empty()) out << "&el=" << Escape(event_.label);
        if (event_.value != -1) out << "&ev=" << event_.value;
        break;
    case HIT_PAGEVIEW:
        out << "&t=pageview&dh=" << Escape(pageview_.region) << "." << Escape(pageview_.host)
            << "&dp=" << Escape(pageview_.page);
        if (!pageview_.title.empty()) out << "&dt=" << Escape(pageview_.title);
        break;
    case HIT_SCREENVIEW:
        out << "&t=screenview&cd=" << Escape(screenview_.screenName);
        break;
    case HIT_NONE:
        break;
    }
    return out.str();
}

void SinkMP::Dispatch(RequestProcessor& processor) {
    if (!options_.enabled) return;
    if (hitType_ == HIT_NONE) {
        QDRA_LOG(MeasurementLog(), qdra::log::LEVEL_WARNING)
            << kValidationFailed << "no protocol has not been specified.";
        return;
    }
    if (!Validate()) return;
    std::shared_ptr<http::Request> request = processor.CreateRequest(collectionUrl_, HTTP_POST);
    if (!request) return;
    // Written only once a request exists, so a hit dropped above uses up no counter number.
    const std::string payload = WritePayload();
    request->SetBody(payload.data(), payload.size(), std::string());
    http::ResponseCallback callback;
    if (options_.trackResponse) {
        // Copies the URL instead of capturing the sink, which may be gone when the answer comes. A
        // null response is logged as 0.
        callback = [url = collectionUrl_](const std::shared_ptr<const http::Response>& response) {
            QDRA_LOG(MeasurementLog(), qdra::log::LEVEL_DEBUG)
                << "Analytics response received. result_code=" << static_cast<unsigned long>(response ? response->GetStatus() : 0)
                << ", url=" << url;
        };
    }
    // The task shares ownership of the request and so keeps it alive until it has run. Without
    // tracking, the callback passed on is empty.
    processor.Post([request, callback] { request->Execute(callback); });
}

}  // namespace qdp::analytics
