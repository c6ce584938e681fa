// qdp::analytics::SinkMP, the sink type "GA": one analytics event as one measurement-protocol
// hit (version 1), URL-encoded parameters in the body of a POST to the collection endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "analytics/http_request.h"
#include "analytics/sink.h"

namespace qdp::analytics {

class SinkMP : public Sink {
public:
    struct Config {
        std::string trackingId;
        std::string documentHost;     // page views go to <region>.<documentHost>
        std::string applicationName;  // "/APP/bootstrapper"
        std::string collectionUrl;    // http://<host>/collect
    };

    enum HitType : int32_t {
        HIT_NONE = 0,
        HIT_EVENT = 1,
        HIT_PAGEVIEW = 2,
        HIT_SCREENVIEW = 3,
    };

    struct Header {
        std::string protocolVersion = "1";
        std::string trackingId;
        std::string clientId;
        std::string userLanguage;
        std::string applicationName;
        std::string applicationVersion;
        std::string userId;
        std::string userAgent;
    };

    struct Event {
        std::string category, action, label;
        int32_t value = -1;  // -1: no value given
    };

    struct Pageview {
        std::string host, page, region, title;
    };

    struct Screenview {
        std::string screenName;
    };

    // Writes "&<prefix><index>=<value>"; a text value is stored already percent-encoded.
    class CustomParameterWriter {
    public:
        CustomParameterWriter(const char* prefix, int32_t index, std::string value)
            : prefix_(prefix), index_(index), value_(std::move(value)) {}
        std::string operator()() const { return "&" + std::string(prefix_) + std::to_string(index_) + "=" + value_; }

    private:
        const char* prefix_;
        int32_t index_;
        std::string value_;
    };

    explicit SinkMP(const Config& config);

    void SetOptions(const SinkOptions& options) override { options_ = options; }
    void SetType(const std::string& type) override;
    void SetIntField(const IntField& field) override;
    void SetBoolField(const BoolField& field) override;
    void SetStringField(const StringField& field) override;
    void SetHeader(const EventHeader& header) override;
    // Validates, writes the payload and posts the POST; nothing when disabled.
    void Dispatch(RequestProcessor& processor) override;

    // The payload as Dispatch sends it; advances the process's cache-buster counter.
    std::string WritePayload();
    // The first failed check's warning, or nothing and true.
    bool Validate();

private:
    void SetCustomDimension(const std::string& name, const std::string& value);
    void SetCustomMetric(const std::string& name, int32_t value);
    void SetCustomParameter(const char* pattern, const char* prefix, const char* what, const std::string& name,
                            const std::string& value, std::unordered_map<int32_t, CustomParameterWriter>& map);

    SinkOptions options_;
    HitType hitType_ = HIT_NONE;
    Header header_;
    Event event_;
    Pageview pageview_;
    Screenview screenview_;
    std::unordered_map<int32_t, CustomParameterWriter> dimensions_;
    std::unordered_map<int32_t, CustomParameterWriter> metrics_;
    std::string collectionUrl_;
};

std::shared_ptr<Sink> MakeSinkMP(const SinkMP::Config& config);

}  // namespace qdp::analytics
