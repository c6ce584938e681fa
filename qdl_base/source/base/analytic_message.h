// Structured "analytic" records of the network library and their key/value fields. A record is
// "level=...|subsystem=..." (and from warning up "|source=...|line=..."), then a summary format
// such as "|summary=performance%s%s" whose every "%s" takes one field written "|key=value".
#pragma once

#include <cstddef>
#include <cstdint>

#include "qdl_base/source/base/diag.h"

namespace qdl::Diag {

// One "|key=value" pair. The texts must outlive the streaming of the field.
struct Field {
    enum Kind { KIND_STRING, KIND_UINT64, KIND_INT64, KIND_DOUBLE, KIND_BOOL };

    Field(const char* key, const char* text) : name(key), kind(KIND_STRING), text(text) {}
    Field(const char* key, uint64_t value) : name(key), kind(KIND_UINT64), unsignedValue(value) {}
    Field(const char* key, unsigned int value) : name(key), kind(KIND_UINT64), unsignedValue(value) {}
    Field(const char* key, int64_t value) : name(key), kind(KIND_INT64), signedValue(value) {}
    Field(const char* key, int value) : name(key), kind(KIND_INT64), signedValue(value) {}
    Field(const char* key, double value) : name(key), kind(KIND_DOUBLE), doubleValue(value) {}
    Field(const char* key, bool value) : name(key), kind(KIND_BOOL), boolValue(value) {}

    const char* name;
    Kind kind;
    union {
        const char* text;
        uint64_t unsignedValue;
        int64_t signedValue;
        double doubleValue;
        bool boolValue;
    };
};

// A child formatter over the format "|%s=%s": it writes one pair into the free space of its
// parent, after the parent's literal text up to its next conversion.
class FieldFormatter : public Formatter {
public:
    explicit FieldFormatter(Formatter& parent) : Formatter(parent, "|%s=%s") {}
};

// Writes the pair in place of the parent's next conversion (u64 values as AppendUInt64 writes
// them for "%s", doubles as "%lg", booleans as "true" or "false").
Formatter& operator<<(Formatter& parent, const Field& field);
void AppendStringField(Formatter& parent, const char* name, const char* value);
void AppendUIntField(Formatter& parent, const char* name, unsigned int value);

// A structured record over its own 4096-byte buffer, dispatched through LogAnalytic (to the
// sinks of "analytic" and of all channels) when it goes out of scope. The subsystem names the
// record's origin, such as "qdl_downloader".
class AnalyticMessage : public Formatter {
public:
    static constexpr size_t kCapacity = 4096;

    AnalyticMessage(int level, const char* subsystem, const char* file, int line, const char* format);
    ~AnalyticMessage();

private:
    char m_text[kCapacity];
};

}  // namespace qdl::Diag
