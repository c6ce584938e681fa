// Path normalisation of the file module meets paths from outside (archive entries, manifests, the
// agent's answers). Whatever the bytes: the root length lies within the path, a full path fits its
// 260-byte buffer, uses forward slashes and keeps a trailing '/', and the inode registry's
// normalisation gives one number to a path and its full form.
//
// Input: the bytes are the path (cut at the first NUL); byte 0's low bit also sets the current
// directory to C:\Dir first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/file.h"
#include "foundation/inode_registry.h"
#include "platform/core/world.h"

namespace {

void Fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "path normalisation invariant broken: %s: '%s'\n", what, path.c_str());
    std::abort();
}

void ScratchWorld() {
    static const bool made = [] {
        const std::string prefix = platform::world::MakeScratchPrefix();
        if (prefix.empty()) Fail("scratch prefix", "");
        platform::world::ResetForTesting(prefix);
        std::atexit([] { platform::world::RemoveTree(platform::world::Prefix()); });
        Velmora::File::CreateDirectory("C:\\Dir", false);
        return true;
    }();
    (void)made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScratchWorld();
    if (size == 0) return 0;
    const std::string path(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    Velmora::File::Request cd(Velmora::File::OP_SET_WORKING_DIRECTORY);
    cd.path = (data[0] & 1) ? "C:\\Dir" : "C:\\";
    Velmora::File::StackRef stack;
    Velmora::File::GetCurrentStack(stack);
    Velmora::File::DispatchRequest(stack, cd);

    const uint32_t root = Velmora::File::GetRootLength(path.c_str());
    if (root > path.size()) Fail("root length beyond the path", path);
    const bool absolute = Velmora::File::IsAbsolutePath(path.c_str());
    if (absolute && root == 0) Fail("absolute without a root", path);

    char full[MAX_PATH];
    std::memset(full, 0x7F, sizeof full);
    if (Velmora::File::GetFullPath(path.c_str(), full)) {
        const size_t length = strnlen(full, sizeof full);
        if (length >= sizeof full) Fail("full path unterminated", path);
        if (std::strchr(full, '\\')) Fail("backslash in a full path", path);
        if (!path.empty() && path.back() == '/' && (length == 0 || full[length - 1] != '/')) Fail("trailing '/' lost", path);
        // Where the full form is its own full form (Windows trims the trailing dots and spaces of a
        // last name, so "a\\...\\" is not), the path and its full form are one file.
        char again[MAX_PATH];
        if (Velmora::File::GetFullPath(full, again) && std::strcmp(again, full) == 0) {
            const uint32_t number = Velmora::Inode::GetInodeNumber(path.c_str());
            if (number != 0 && Velmora::Inode::GetInodeNumber(full) != number) Fail("two numbers for one file", path);
        }
    }
    Velmora::Inode::Clear();
    return 0;
}
