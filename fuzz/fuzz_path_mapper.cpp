// The path mapper meets paths from outside (command lines, settings files, the agent's answers).
// Whatever the bytes, a mapped path must lie inside its drive's folder, and mapping the reverse
// form of a mapped path must name the same native path.
//
// Input: byte 0 picks the encoding (even: UTF-16LE, odd: UTF-8) and whether byte 1.. first sets
// the current directory (bit 1: the input up to the first '|' is the current directory).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"

namespace {

void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "path mapper invariant broken: %s: %s\n", what, detail.c_str());
    std::abort();
}

const std::string& ScratchPrefix() {
    static const std::string prefix = [] {
        std::string made = platform::world::MakeScratchPrefix();
        if (made.empty()) Fail("scratch prefix", "cannot be made");
        platform::world::ResetForTesting(made);
        std::atexit([] { platform::world::RemoveTree(platform::world::Prefix()); });
        return made;
    }();
    return prefix;
}

bool HasDotNames(const std::string& native) {
    size_t i = 0;
    while (i < native.size()) {
        size_t j = native.find('/', i);
        if (j == std::string::npos) j = native.size();
        const std::string_view name(native.data() + i, j - i);
        if (name == "." || name == "..") return true;
        i = j + 1;
    }
    return false;
}

void CheckInsideDrive(const std::u16string& windows, const std::string& native) {
    if (windows.size() < 3 || windows[1] != u':' || windows[2] != u'\\') Fail("windows form", native);
    const std::string root = platform::DriveFolder(windows[0]);
    if (root.empty()) Fail("drive letter", native);
    if (root != "/") {
        if (native.compare(0, root.size(), root) != 0) Fail("outside the drive", native);
        if (native.size() > root.size() && native[root.size()] != '/') Fail("outside the drive", native);
    } else if (native.empty() || native[0] != '/') {
        Fail("host drive path not absolute", native);
    }
    if (HasDotNames(native)) Fail("dot names left", native);
    if (native.find("//") != std::string::npos) Fail("empty name", native);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScratchPrefix();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::u16string text;
    if (mode & 1) {
        text = platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        for (size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    platform::ResetCurrentDirectory();
    if (mode & 2) {
        const size_t bar = text.find(u'|');
        if (bar != std::u16string::npos) {
            platform::SetCurrentDirectoryPath(std::u16string_view(text).substr(0, bar));
            text.erase(0, bar + 1);
        }
    }
    const std::u16string cwd = platform::CurrentDirectory();
    std::string cwdNative;
    if (!platform::WindowsToNative(cwd, cwdNative)) Fail("current directory does not map", platform::WideToUtf8(cwd));

    std::u16string full;
    platform::FullWindowsPath(text, full);

    std::string native;
    std::u16string windows;
    if (platform::WindowsToNative(text, native, &windows)) {
        CheckInsideDrive(windows, native);
        const std::u16string back = platform::NativeToWindows(native);
        std::string again;
        // The long form takes the names as they are, so trailing dots and spaces survive.
        if (platform::WindowsToNative(u"\\\\?\\" + back, again)) {
            std::string expected = native;
            while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
            if (again != expected) Fail("round trip", native + " -> " + platform::WideToUtf8(back) + " -> " + again);
        } else {
            Fail("reverse form does not map", platform::WideToUtf8(back));
        }
    }
    std::string socket;
    if (platform::PipeSocketPath(text, socket)) {
        const std::string pipes = ScratchPrefix() + "/pipes/";
        if (socket.compare(0, pipes.size(), pipes) != 0 || socket.find('/', pipes.size()) != std::string::npos) {
            Fail("pipe outside the pipes folder", socket);
        }
    }
    // Native bytes to Windows form must never fail or crash either.
    platform::NativeToWindows(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
