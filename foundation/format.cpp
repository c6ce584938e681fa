#include "foundation/format.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/utf.h"

namespace Velmora::String {

namespace {

constexpr int kMaxSpecs = 64;
constexpr int kMaxSpecLength = 64;  // a conversion must be shorter than this, '%' included

enum class Kind : uint8_t { None, Int32, Int64, Double, Pointer };

struct Spec {
    const char* begin;   // the '%'
    const char* body;    // where the text handed to snprintf starts after its '%' (past "N$")
    const char* end;     // one past the conversion letter
    int index;           // argument index, -1 for "%%"
    Kind kind;
    bool wide;           // S or C: UTF-16 argument
};

union Argument {
    int i32;
    long long i64;
    double d;
    const void* p;
};

bool IsFlag(char c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '.'; }

// Reads one conversion starting at its '%'. False makes the whole format invalid.
bool ReadSpec(const char* at, int nextIndex, Spec* spec) {
    spec->begin = at;
    spec->body = at + 1;
    spec->index = nextIndex;
    spec->kind = Kind::None;
    spec->wide = false;
    bool wide64 = false;
    long number = -1;
    const char* p = at + 1;
    for (;; ++p) {
        if (p - at >= kMaxSpecLength) return false;
        const char c = *p;
        if (c >= '0' && c <= '9') {
            number = (number < 0 ? 0 : number) * 10 + (c - '0');
            if (number > 1000000) return false;
            continue;
        }
        if (c == '$') {
            if (number < 1) return false;
            spec->index = int(number - 1);
            spec->body = p + 1;
            number = -1;
            continue;
        }
        number = -1;
        if (IsFlag(c)) continue;
        if (c == 'l') {
            if (p[1] != 'l') return false;
            wide64 = true;
            ++p;
            continue;
        }
        if (c == 'I') {
            if (p[1] != '6' || p[2] != '4') return false;
            wide64 = true;
            p += 2;
            continue;
        }
        switch (c) {
            case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'D': case 'O': case 'U':
                spec->kind = wide64 ? Kind::Int64 : Kind::Int32;
                break;
            case 'c':
                spec->kind = Kind::Int32;
                break;
            case 'C':
                spec->kind = Kind::Int32;
                spec->wide = true;
                break;
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
                spec->kind = Kind::Double;
                break;
            case 's': case 'p': case 'P':
                spec->kind = Kind::Pointer;
                break;
            case 'S':
                spec->kind = Kind::Pointer;
                spec->wide = true;
                break;
            case '%':
                spec->index = -1;
                break;
            default:
                return false;  // '*', 'h', 'L', 'n', 'z', control bytes, bytes above 'x', the end
        }
        spec->end = p + 1;
        return p + 1 - at < kMaxSpecLength;
    }
}

// Reports a rejected format in unoptimised builds: "%zu" and "%ld" giving empty text is a trap.
void NoteRejected(const char* format) {
#if !defined(__OPTIMIZE__)
    std::fprintf(stderr, "FormatCore: format rejected: \"%s\"\n", format);
#else
    (void)format;
#endif
}

// The text handed to the C runtime for one conversion: '%', the part after any "N$", the
// 64-bit prefix spelt as glibc knows it, and the conversion letter mapped where glibc differs.
void BuildCrtSpec(const Spec& spec, char* out) {
    char* o = out;
    *o++ = '%';
    for (const char* p = spec.body; p < spec.end - 1; ++p) {
        if (*p == 'I' && p[1] == '6' && p[2] == '4') {
            *o++ = 'l';
            *o++ = 'l';
            p += 2;
            continue;
        }
        *o++ = *p;
    }
    char letter = spec.end[-1];
    switch (letter) {
        case 'D': letter = 'd'; break;  // the old long forms: 32-bit like every int here
        case 'O': letter = 'o'; break;
        case 'U': letter = 'u'; break;
        case 'P': letter = 'p'; break;
        case 'S': case 'C': letter = 's'; break;  // formatted from their UTF-8 form
        default: break;
    }
    *o++ = letter;
    *o = 0;
}

// The commonest conversions, with no flags, width or precision, give exactly what the C runtime
// would without a call into it. False when the conversion is not one of them.
bool TryPlain(char* out, size_t room, const Spec& spec, const Argument& arg, int* written) {
    if (spec.wide) return false;
    const size_t between = size_t(spec.end - 1 - spec.body);
    const bool wide64 = between == 2 && spec.body[0] == 'l' && spec.body[1] == 'l';
    if (between != 0 && !wide64) return false;
    char digits[24];
    const char* text;
    size_t length;
    if (spec.index < 0) {
        if (between != 0) return false;
        text = "%";
        length = 1;
    } else if (wide64) {
        const char letter = spec.end[-1];
        if (letter != 'd' && letter != 'i' && letter != 'u') return false;
        text = digits;
        const auto end = letter == 'u' ? std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long long>(arg.i64))
                                       : std::to_chars(digits, digits + sizeof digits, arg.i64);
        length = size_t(end.ptr - digits);
    } else {
        switch (spec.end[-1]) {
            case 's':
                text = arg.p ? static_cast<const char*>(arg.p) : "(null)";
                length = std::strlen(text);
                break;
            case 'd': case 'i':
                text = digits;
                length = size_t(std::to_chars(digits, digits + sizeof digits, arg.i32).ptr - digits);
                break;
            case 'u':
                text = digits;
                length = size_t(std::to_chars(digits, digits + sizeof digits, uint32_t(arg.i32)).ptr - digits);
                break;
            default:
                return false;
        }
    }
    const size_t copied = length < room - 1 ? length : room - 1;
    std::memcpy(out, text, copied);
    out[copied] = 0;
    *written = int(length);
    return true;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
int RunCrt(char* out, size_t room, const char* crtSpec, const Spec& spec, const Argument& arg) {
    if (spec.index < 0) return std::snprintf(out, room, crtSpec, 0);
    if (spec.wide) {
        std::string utf8;
        if (spec.end[-1] == 'C') {
            const char16_t unit[2] = {char16_t(arg.i32), 0};
            utf8 = Utf16ToUtf8String(unit, -1);
        } else {
            utf8 = arg.p ? Utf16ToUtf8String(static_cast<const char16_t*>(arg.p), -1) : std::string("(null)");
        }
        return std::snprintf(out, room, crtSpec, utf8.c_str());
    }
    switch (spec.kind) {
        case Kind::Int32: return std::snprintf(out, room, crtSpec, arg.i32);
        case Kind::Int64: return std::snprintf(out, room, crtSpec, arg.i64);
        case Kind::Double: return std::snprintf(out, room, crtSpec, arg.d);
        case Kind::Pointer: return std::snprintf(out, room, crtSpec, arg.p);
        case Kind::None: break;
    }
    return 0;
}
#pragma GCC diagnostic pop

}  // namespace

int FormatCore(char* buffer, size_t size, const char* format, va_list args) {
    if (size == 0 || buffer == nullptr) return 0;
    buffer[0] = 0;
    if (format == nullptr) return 0;

    // First pass: every conversion, its argument index and kind.
    Spec specs[kMaxSpecs];
    int specCount = 0;
    Kind kinds[kMaxSpecs] = {};
    int highest = -1;
    int nextIndex = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        if (specCount == kMaxSpecs) return NoteRejected(format), 0;
        Spec& spec = specs[specCount];
        if (!ReadSpec(p, nextIndex, &spec)) return NoteRejected(format), 0;
        if (spec.index >= 0) {
            if (spec.index >= kMaxSpecs) return NoteRejected(format), 0;
            if (kinds[spec.index] != Kind::None && kinds[spec.index] != spec.kind) return NoteRejected(format), 0;
            kinds[spec.index] = spec.kind;
            if (spec.index > highest) highest = spec.index;
            nextIndex = spec.index + 1;
        }
        ++specCount;
        p = spec.end - 1;
    }
    for (int i = 0; i <= highest; ++i) {
        if (kinds[i] == Kind::None) return NoteRejected(format), 0;  // a gap in the positions
    }

    // Arguments in index order, each fetched by its kind.
    Argument argsByIndex[kMaxSpecs];
    va_list list;
    va_copy(list, args);
    for (int i = 0; i <= highest; ++i) {
        switch (kinds[i]) {
            case Kind::Int32: argsByIndex[i].i32 = va_arg(list, int); break;
            case Kind::Int64: argsByIndex[i].i64 = va_arg(list, long long); break;
            case Kind::Double: argsByIndex[i].d = va_arg(list, double); break;
            case Kind::Pointer: argsByIndex[i].p = va_arg(list, const void*); break;
            case Kind::None: break;
        }
    }
    va_end(list);

    // Second pass: text as it stands, each conversion through the C runtime.
    const size_t last = size - 1;  // the terminator's byte
    size_t out = 0;
    const char* p = format;
    for (int s = 0; s <= specCount && out < last; ++s) {
        const char* stop = s < specCount ? specs[s].begin : p + std::strlen(p);
        while (p < stop && out < last) buffer[out++] = *p++;
        if (s == specCount || out >= last) break;
        char crtSpec[kMaxSpecLength + 2];
        BuildCrtSpec(specs[s], crtSpec);  // cheap: at most 64 bytes
        const Argument arg = specs[s].index >= 0 ? argsByIndex[specs[s].index] : Argument{};
        const size_t room = last - out + 1;
        int written = 0;
        if (!TryPlain(buffer + out, room, specs[s], arg, &written)) written = RunCrt(buffer + out, room, crtSpec, specs[s], arg);
        if (written > 0) out += size_t(written) < room - 1 ? size_t(written) : room - 1;
        p = specs[s].end;
    }
    buffer[out] = 0;
    return int(out);
}

int VFormat(char* buffer, size_t size, const char* format, va_list args) {
    if (buffer == nullptr || size == 0) return 0;
    if (format == nullptr) {
        buffer[0] = 0;
        return 0;
    }
    const int n = FormatCore(buffer, size, format, args);
    buffer[size - 1] = 0;
    return n;
}

int Format(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = VFormat(buffer, size, format, args);
    va_end(args);
    return n;
}

int Format1024(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = VFormat(buffer, 1024, format, args);
    va_end(args);
    return n;
}

}  // namespace Velmora::String
