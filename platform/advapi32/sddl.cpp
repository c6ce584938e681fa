/*
 * Turns an SDDL string into the POSIX mode its DACL stands for and wraps that mode in a small
 * tagged block that callers hold as a security descriptor. The W entry point converts its string
 * to UTF-8 and calls the A one, which has ModeOfSddl parse the entries, with RightsBits reading
 * each rights field, and then stores the result. ModeOfDescriptor goes the other way, from block
 * back to mode, and checks the tag first.
 */
#include "platform/advapi32/sddl.h"

#include <cstring>
#include <string>

#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/localmem.h"

namespace platform::security {
namespace {

// What ConvertStringSecurityDescriptorToSecurityDescriptor hands out: the mode the string stands
// for, behind a tag that tells it apart from any other block.
struct ModeDescriptor {
    char tag[8];
    unsigned mode;
};
// Eight characters with no terminating zero, so it is copied and compared by size and not as a C
// string.
constexpr char kTag[8] = {'P', 'O', 'S', 'I', 'X', 'S', 'D', '1'};

// Read, write and execute bits a rights field grants: r, w, x as 4, 2, 1.
unsigned RightsBits(const std::string& rights) {
    if (rights.rfind("0x", 0) == 0 || rights.rfind("0X", 0) == 0) {
        // stoul throws when the number does not fit an unsigned long; ModeOfSddl catches that and
        // reports a parse failure.
        const unsigned long mask = std::stoul(rights, nullptr, 16);
        unsigned bits = 0;
        if (mask & (0x10000000ul | 0x001F01FFul)) return 7;  // generic all, file all access
        if (mask & (0x80000000ul | 0x1ul)) bits |= 4;
        if (mask & (0x40000000ul | 0x2ul | 0x4ul)) bits |= 2;
        if (mask & (0x20000000ul | 0x20ul)) bits |= 1;
        return bits;
    }
    unsigned bits = 0;
    // Codes are two letters each and add up: "GRGX" gives 5 | 1 = 5, "GRGW" gives 5 | 2 = 7. An
    // unknown pair adds nothing, and a single letter left at the end is not read.
    for (size_t i = 0; i + 1 < rights.size(); i += 2) {
        const std::string code = rights.substr(i, 2);
        if (code == "GA" || code == "FA") bits |= 7;
        else if (code == "GR" || code == "FR") bits |= 5;  // reading a folder means listing it
        else if (code == "GW" || code == "FW") bits |= 2;
        else if (code == "GX" || code == "FX") bits |= 1;
    }
    return bits;
}

}  // namespace

bool ModeOfSddl(const char* sddl, unsigned& mode) {
    if (!sddl) return false;
    const std::string text(sddl);
    const size_t dacl = text.find("D:");
    if (dacl == std::string::npos) return false;
    unsigned result = 0700;  // the creator always keeps full control of what it made
    size_t at = dacl + 2;
    while (at < text.size() && text[at] != '(') {
        if (text[at] == 'S' && at + 1 < text.size() && text[at + 1] == ':') break;  // a SACL follows
        ++at;  // DACL flags: P, AI, AR
    }
    // Entries apply in string order. "D:(A;;GA;;;BA)(A;;GRGX;;;BU)" starts at 0700, BA adds 7 << 3
    // = 070, and BU adds 5 for group and other, 055, which gives 0775.
    while (at < text.size() && text[at] == '(') {
        const size_t close = text.find(')', at);
        if (close == std::string::npos) return false;
        std::string fields[6];
        size_t field = 0, from = at + 1;
        // The closing parenthesis ends the last field just as a semicolon ends the others, so five
        // semicolons make the six fields needed. Empty fields count.
        for (size_t i = at + 1; i <= close && field < 6; ++i) {
            if (i == close || text[i] == ';') fields[field++] = text.substr(from, i - from), from = i + 1;
        }
        if (field != 6) return false;
        unsigned bits;
        try {
            bits = RightsBits(fields[2]);
        } catch (...) {
            return false;
        }
        const std::string& sid = fields[5];
        unsigned grant = 0;
        if (sid == "BU" || sid == "WD" || sid == "AU") grant = (bits << 3) | bits;
        else if (sid == "BA" || sid == "SY") grant = bits << 3;
        else if (sid == "CO" || sid == "OW") grant = bits << 6;
        // A denial clears bits set so far, and a later A entry can set them again. A SID not
        // listed above has a grant of 0 and changes nothing.
        if (fields[0] == "A") result |= grant;
        else if (fields[0] == "D") result &= ~grant;
        else return false;
        at = close + 1;
    }
    // Written on success alone, so a failed parse leaves the caller's value as it was.
    mode = result;
    return true;
}

bool ModeOfDescriptor(const void* descriptor, unsigned& mode) {
    if (!descriptor) return false;
    const auto* held = static_cast<const ModeDescriptor*>(descriptor);
    // Reads eight bytes before anything is known about the block, so the pointer must refer to at
    // least that much memory.
    if (std::memcmp(held->tag, kTag, sizeof kTag) != 0) return false;
    mode = held->mode;
    return true;
}

}  // namespace platform::security

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
    // The W form ends up here too, so one check under the W name serves both.
    if (PLATFORM_FAULT("ConvertStringSecurityDescriptorToSecurityDescriptorW")) return FALSE;
    unsigned mode = 0;
    if (StringSDRevision != SDDL_REVISION_1 || !SecurityDescriptor ||
        !platform::security::ModeOfSddl(StringSecurityDescriptor, mode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* made = static_cast<platform::security::ModeDescriptor*>(
        LocalAlloc(LPTR, sizeof(platform::security::ModeDescriptor)));
    if (!made) return FALSE;
    std::memcpy(made->tag, platform::security::kTag, sizeof made->tag);
    made->mode = mode;
    *SecurityDescriptor = made;
    if (SecurityDescriptorSize) *SecurityDescriptorSize = sizeof *made;
    return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
    // Tested here because the conversion below comes before the A form's own null check.
    if (!StringSecurityDescriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string text = platform::WideToUtf8(StringSecurityDescriptor);
    return ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), StringSDRevision, SecurityDescriptor,
                                                                SecurityDescriptorSize);
}
