/*
 * Cleans up paths in place and joins a relative path to a base without letting it climb out.
 * Normalize turns backslashes into '/', then repeats a set of small removals until a pass changes
 * nothing, handing ".." components to ResolveFirstDotDot. Join checks length and form first,
 * normalizes the base in the output buffer, then appends the relative part and normalizes that
 * part alone. Refusals are logged and returned as null, and the output buffer may by then hold a
 * partial result.
 */
#include "qdl_vesp/include/game/vesp/path_ops.h"

#include <cstring>

#include "qdl_base/source/base/diag.h"

namespace vesp::PathOps {

namespace {

constexpr const char* kChannel = "PathOps";

// The + 1 moves the terminator along, so the text stays a valid string. For "a//b" with at 1 and
// count 1, three bytes move: "/b" and the terminator. The range at + count must not pass length.
void Erase(char* text, size_t& length, size_t at, size_t count) {
    std::memmove(text + at, text + at + count, length - at - count + 1);
    length -= count;
}

// Only kRemoved means the text changed and needs another pass; kLeading leaves the ".." in place,
// and kFailed means there was nothing before it to remove.
enum class DotDot { kNone, kRemoved, kLeading, kFailed };

// The first ".." component: removed with the component before it and one following '/'.
DotDot ResolveFirstDotDot(char* text, size_t& length, bool allowLeading) {
    size_t previousStart = 0;
    bool hasPrevious = false;
    size_t start = 0;
    while (start <= length) {
        size_t end = start;
        while (end < length && text[end] != '/') ++end;
        const size_t componentLength = end - start;
        if (componentLength == 2 && text[start] == '.' && text[start + 1] == '.') {
            if (hasPrevious) {
                const size_t stop = end < length ? end + 1 : end;
                Erase(text, length, previousStart, stop - previousStart);
                return DotDot::kRemoved;
            }
            // Only a ".." at the very start can be allowed. In "/../x" it starts at 1, after the
            // root, and fails whatever allowLeading says.
            if (start == 0 && allowLeading) return DotDot::kLeading;
            return DotDot::kFailed;
        }
        // Empty components, such as the one before a leading '/', do not count as something that
        // ".." can remove.
        if (componentLength > 0) {
            previousStart = start;
            hasPrevious = true;
        }
        if (end >= length) break;
        start = end + 1;
    }
    return DotDot::kNone;
}

}  // namespace

char* Normalize(char* path, bool allowLeadingDotDot) {
    if (!path || !*path) return path;
    size_t length = std::strlen(path);
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '\\') path[i] = '/';
    }
    // One removal can expose another, so passes repeat until none applies. Each removal shortens
    // the text, which ends the loop and keeps the result inside the caller's buffer.
    for (bool changed = true; changed;) {
        changed = false;
        // The length test keeps a lone "/" as the root.
        if (length > 1 && path[length - 1] == '/') {
            path[--length] = '\0';
            changed = true;
        }
        if (length > 2 && path[length - 2] == '/' && path[length - 1] == '.') {
            length -= 2;
            path[length] = '\0';
            changed = true;
        }
        for (size_t i = 0; i + 1 < length;) {
            if (path[i] == '/' && path[i + 1] == '/') {
                // The index stays put after a removal, so a run such as "///" collapses in one
                // scan.
                Erase(path, length, i, 1);
                changed = true;
            } else {
                ++i;
            }
        }
        // Done before ".." is resolved: in "a/./../b" the ".." must remove "a", not the ".".
        // Writing i + 2 < length also avoids unsigned wraparound when the text is empty.
        for (size_t i = 0; i + 2 < length;) {
            if (path[i] == '/' && path[i + 1] == '.' && path[i + 2] == '/') {
                Erase(path, length, i + 1, 2);
                changed = true;
            } else {
                ++i;
            }
        }
        switch (ResolveFirstDotDot(path, length, allowLeadingDotDot)) {
        case DotDot::kRemoved: changed = true; break;
        case DotDot::kFailed:
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  ".. is the leading path component: %s")
                << path;
            return nullptr;
        default: break;
        }
        if (length >= 2 && path[0] == '.' && path[1] == '/') {
            Erase(path, length, 0, 2);
            changed = true;
        }
        if (length == 1 && path[0] == '.') {
            // length is not updated here, which is fine only because the break leaves the loop and
            // nothing reads it afterwards.
            path[0] = '\0';
            break;
        }
        if (length == 2 && path[0] == '/' && path[1] == '.') {
            path[1] = '\0';
            break;
        }
    }
    return path;
}

// out needs room for MAX_PATH_LENGTH bytes and must not overlap base or relative, since the base
// is copied into it before relative is read.
char* Join(char* out, const char* base, const char* relative) {
    const size_t baseLength = std::strlen(base);
    const size_t relativeLength = std::strlen(relative);
    const size_t needed =
        baseLength + (baseLength > 0 && base[baseLength - 1] != '/' ? 1 : 0) + relativeLength + 1;
    // The count includes the separator and the terminator and is taken before normalization, so a
    // long path is refused even if removing ".." would have shortened it.
    if (needed > MAX_PATH_LENGTH) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "Maximum path length exceeded: %d > %d")
            << static_cast<unsigned long long>(needed) << static_cast<unsigned long long>(MAX_PATH_LENGTH);
        return nullptr;
    }
    // The message has always said "not absolute" of a part that is absolute; callers and logs
    // know it by this text.
    if (relative[0] == '/' || relative[0] == '\\' ||
        (relativeLength > 2 && relative[1] == ':' && (relative[2] == '/' || relative[2] == '\\'))) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "path is not absolute path: %s")
            << relative;
        return nullptr;
    }
    std::memcpy(out, base, baseLength + 1);
    if (!Normalize(out, true)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "basepath normalization failed: %s")
            << base;
        return nullptr;
    }
    if (relativeLength == 0) return out;
    size_t length = std::strlen(out);
    // Normalizing from here on hides the base from "..". With "C:/games" and "../x" the part seen
    // is "/../x", which has nothing to remove and fails.
    const size_t appended = length;
    if (length > 0 && !(length == 1 && out[0] == '/')) out[length++] = '/';
    std::memcpy(out + length, relative, relativeLength + 1);
    if (!Normalize(out + appended, false)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "path normalization failed: %s")
            << (out + appended);
        return nullptr;
    }
    length = std::strlen(out);
    // A relative part such as "x/.." shrinks to "/", leaving "C:/games/"; the slash is cut to give
    // "C:/games".
    if (length > 0 && out[length - 1] == '/') out[length - 1] = '\0';
    return out;
}

}  // namespace vesp::PathOps
