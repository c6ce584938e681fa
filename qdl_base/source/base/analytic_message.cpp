/*
 * Writes key/value pairs and whole structured records into a message buffer. A streamed field
 * opens a child formatter on the parent's free space, which uses up the parent's next conversion
 * and fills in name and value. A record writes its header when constructed; its destructor
 * completes the text and dispatches it.
 */
#include "qdl_base/source/base/analytic_message.h"

#include "qdl_base/source/base/text_utils.h"

namespace qdl::Diag {

Formatter& operator<<(Formatter& parent, const Field& field) {
    FieldFormatter pair(parent);
    pair.AppendString(field.name);
    switch (field.kind) {
        case Field::KIND_STRING: pair.AppendString(field.text); break;
        case Field::KIND_UINT64: pair.AppendUInt64(field.unsignedValue); break;
        case Field::KIND_INT64: {
            // The formatter has no signed 64-bit append: the text is made here.
            char text[24];
            size_t length = 0;
            uint64_t magnitude = static_cast<uint64_t>(field.signedValue);
            if (field.signedValue < 0) {
                text[length++] = '-';
                // Negating in unsigned arithmetic keeps INT64_MIN defined: it gives 2^63, where
                // -field.signedValue would overflow. For -5 it gives 5.
                magnitude = 0 - magnitude;
            }
            length += FormatU64(text + length, magnitude);
            text[length] = '\0';
            pair.AppendString(text);
            break;
        }
        case Field::KIND_DOUBLE: pair.AppendDouble(field.doubleValue); break;
        case Field::KIND_BOOL: pair.AppendBool(field.boolValue); break;
    }
    // Adds the pair's length to the parent's used count; without it the next append would
    // overwrite the pair.
    pair.Finish();
    return parent;
}

void AppendStringField(Formatter& parent, const char* name, const char* value) { parent << Field(name, value); }
void AppendUIntField(Formatter& parent, const char* name, unsigned int value) { parent << Field(name, value); }

AnalyticMessage::AnalyticMessage(int level, const char* subsystem, const char* file, int line, const char* format)
    : Formatter(nullptr, format, m_text, kCapacity, level, kAnalyticChannel) {
    m_text[0] = '\0';
    AppendStructuredHeader(subsystem, file, line);
}

AnalyticMessage::~AnalyticMessage() {
    // Completes and terminates the text while m_text still exists, before it is dispatched.
    Finish();
    LogAnalytic(m_level, m_text);
}

}  // namespace qdl::Diag
