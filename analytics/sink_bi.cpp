/*
 * Turns an event into one protobuf report and posts it over HTTP. SinkBI picks a message sink by
 * type name from the registry and forwards fields to it; ProtobufSink writes them into its message
 * by reflection, and ProtobufSinkDispatcher serializes and posts the result. SetType has to come
 * before the fields and the header: it replaces the message sink, and whatever arrives without one
 * is dropped. Fields that the message does not have are ignored, so one event can feed sinks that
 * know different names.
 */
#include "analytics/sink_bi.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "Protocol/bootstrappererror.pb.h"
#include "Protocol/bootstrappersession.pb.h"
#include "Protocol/installreport.pb.h"
#include "Protocol/selfPatch.pb.h"
#include "Protocol/session_generate.pb.h"
#include "foundation/utf.h"
#include "analytics/analytics_manager.h"
#include "analytics/log_sources.h"

namespace qdp::analytics {

namespace {

using google::protobuf::FieldDescriptor;

// The named field of the message when it has the given type; null otherwise.
const FieldDescriptor* FieldOfType(const google::protobuf::Message& message, const std::string& name,
                                   FieldDescriptor::CppType type) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
    // Protobuf's reflection setters treat a wrong type or a repeated field as a fatal usage error,
    // so a mismatch must end here as null, which the setters skip.
    return field && field->cpp_type() == type && !field->is_repeated() ? field : nullptr;
}

// -1 means "no such agent": the field stays absent.
bool IsAbsentAgentVersion(const std::string& name, int32_t value) {
    // Only these two names give -1 a special meaning; in another int32 field -1 is written as a
    // value.
    return value == -1 && (name == "retail_agent_version" || name == "beta_agent_version");
}

}  // namespace

template <class T>
void ProtobufSink<T>::SetIntField(const IntField& field) {
    if (IsAbsentAgentVersion(field.name, field.value)) return;
    if (const FieldDescriptor* f = FieldOfType(message_, field.name, FieldDescriptor::CPPTYPE_INT32)) {
        message_.GetReflection()->SetInt32(&message_, f, field.value);
    }
}

template <class T>
void ProtobufSink<T>::SetInt64Field(const Int64Field& field) {
    // Other 64-bit fields are dropped even if the message has a field of that name.
    if (field.name != "timestamp") return;
    if (const FieldDescriptor* f = FieldOfType(message_, field.name, FieldDescriptor::CPPTYPE_UINT64)) {
        // The message field is unsigned, so a negative value wraps: -1 would become
        // 18446744073709551615.
        message_.GetReflection()->SetUInt64(&message_, f, static_cast<uint64_t>(field.value));
    }
}

template <class T>
void ProtobufSink<T>::SetBoolField(const BoolField& field) {
    if (const FieldDescriptor* f = FieldOfType(message_, field.name, FieldDescriptor::CPPTYPE_BOOL)) {
        message_.GetReflection()->SetBool(&message_, f, field.value);
    }
}

template <class T>
void ProtobufSink<T>::SetStringField(const StringField& field) {
    if (const FieldDescriptor* f = FieldOfType(message_, field.name, FieldDescriptor::CPPTYPE_STRING)) {
        // Text fields take well-formed UTF-8 only; outside text (error messages, names) may not be.
        message_.GetReflection()->SetString(&message_, f, Velmora::String::ValidUtf8(field.value));
    }
}

template <class T>
void ProtobufSink<T>::SetHeader(const EventHeader& header) {
    // A direct call and not reflection, so each T must have a session_id field to compile. The
    // rest of the header is not used.
    message_.set_session_id(header.sessionId);
}

// The member functions are defined in this file, so other files can link only to the message types
// instantiated here.
template class ProtobufSink<QDRA::BI::BootstrapperSelfPatch>;
template class ProtobufSink<QDRA::BI::BootstrapperInstallReport>;
template class ProtobufSink<QDRA::BI::BootstrapperSession>;
template class ProtobufSink<QDRA::BI::BootstrapperError>;
template class ProtobufSink<QDRA::BI::SessionGenerate>;

// Type and url are captured by value because the callback runs later, when the sink may be gone. A
// null response is logged as result_code 0.
http::ResponseCallback ResponseLogCallback(const std::string& type, const std::string& url) {
    return [type, url](const std::shared_ptr<const http::Response>& response) {
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_DEBUG)
            << "Analytics response received. result_code="
            << static_cast<unsigned long>(response ? response->GetStatus() : 0) << ", type=" << type << ", url=" << url;
    };
}

// An incomplete message or a failed serialization ends the event before a request is created,
// without a log line. The request is set up in full before Post, since the posted task then uses
// it on its own.
void ProtobufSinkDispatcher::Dispatch(RequestProcessor& processor) {
    if (!IsMessageInitialized()) return;
    std::string bytes;
    if (!SerializeMessage(bytes)) return;
    std::shared_ptr<http::Request> request = processor.CreateRequest(url_, HTTP_POST);
    if (!request) return;
    request->DisableRedirects();
    const std::string type = GetMessageTypeName();
    request->SetHeader("ir-exchange", "BIAPI");
    request->SetHeader("irrh-x-proto-message-type", type);
    request->SetBody(bytes.data(), bytes.size(), std::string());
    const http::ResponseCallback callback = ShouldTrackResponse() ? ResponseLogCallback(type, url_) : nullptr;
    // The task shares ownership of the request, so it stays alive after the sink and the Logger
    // are destroyed.
    processor.Post([request, callback] { request->Execute(callback); });
    // Logged after posting, so "sent" means handed to the processor and says nothing about
    // delivery.
    if (ShouldLogPayload()) {
        // The report carries outside text (error messages, names): escaped, it stays one line.
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_DEBUG)
            << "Analytics request sent. type=" << type
            << ", packet=" << qdra::log::EscapeOutsideText(GetMessageDebugString());
    } else {
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_DEBUG) << "Analytics request sent. type=" << type;
    }
}

// Each call starts a new message, and fields set before it are lost with the old one. Without a
// registry, or when it creates nothing, the sink is null and later calls do nothing.
void SinkBI::SetType(const std::string& type) {
    messageSink_ = registry_ ? registry_->Create(type) : nullptr;
    // The new message sink starts with default options, while the Logger gave this sink its
    // options earlier, on adding it.
    if (messageSink_) messageSink_->SetOptions(options_);
}

void SinkBI::SetIntField(const IntField& field) {
    if (messageSink_) messageSink_->SetIntField(field);
}

void SinkBI::SetInt64Field(const Int64Field& field) {
    if (messageSink_) messageSink_->SetInt64Field(field);
}

void SinkBI::SetBoolField(const BoolField& field) {
    if (messageSink_) messageSink_->SetBoolField(field);
}

void SinkBI::SetStringField(const StringField& field) {
    if (messageSink_) messageSink_->SetStringField(field);
}

void SinkBI::SetHeader(const EventHeader& header) {
    if (messageSink_) messageSink_->SetHeader(header);
}

void SinkBI::Dispatch(RequestProcessor& processor) {
    // The enabled flag is checked only at this point; a disabled sink still collects its fields.
    if (options_.enabled && messageSink_) messageSink_->Dispatch(processor);
}

std::shared_ptr<Sink> MakeSinkBI(std::shared_ptr<SinkRegistry> registry) {
    return std::make_shared<SinkBI>(std::move(registry));
}

namespace {

template <class T>
void RegisterMessageSink(const std::string& name, const std::string& url, SinkRegistry& registry) {
    // The creator keeps its own copy of the url and builds a new sink on every call, so no two
    // events share a message.
    registry.Register(name, [url] { return std::make_shared<ProtobufSink<T>>(url); });
}

}  // namespace

// These names are what SetType looks up: "BootstrapperError" yields a ProtobufSink of that
// message. All of them post to the same url.
void RegisterBIMessageSinks(const std::string& url, SinkRegistry& registry) {
    RegisterMessageSink<QDRA::BI::BootstrapperSelfPatch>("BootstrapperSelfPatch", url, registry);
    RegisterMessageSink<QDRA::BI::BootstrapperInstallReport>("BootstrapperInstallReport", url, registry);
    RegisterMessageSink<QDRA::BI::BootstrapperSession>("BootstrapperSession", url, registry);
    RegisterMessageSink<QDRA::BI::BootstrapperError>("BootstrapperError", url, registry);
    RegisterMessageSink<QDRA::BI::SessionGenerate>("SessionGenerate", url, registry);
}

}  // namespace qdp::analytics
