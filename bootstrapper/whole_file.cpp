/*
 * Sizes a string from the open stream's own info and fills it with one read; a failed step after
 * the open leaves ok false and falls through to the single Close.
 */
#include "bootstrapper/whole_file.h"

#include <new>

#include "foundation/file.h"

namespace Bootstrapper {

bool ReadWholeFile(const std::string& path, std::string& out, uint64_t maxSize) {
    out.clear();
    Velmora::File::StreamRecord* stream = nullptr;
    if (!Velmora::File::Open(path.c_str(), &stream,
                             Velmora::File::MODE_READ | Velmora::File::MODE_SHARE_READ |
                                 Velmora::File::MODE_OPEN_EXISTING)) {
        return false;
    }
    bool ok = false;
    Velmora::File::FileInfo info{};
    // Checked before the buffer is allocated; a size equal to maxSize still passes.
    if (Velmora::File::GetOpenFileInfo(stream, &info) && info.size <= maxSize) {
        try {
            out.resize(static_cast<size_t>(info.size));
            ok = Velmora::File::Read(stream, out.data(), static_cast<uint32_t>(out.size()));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    Velmora::File::Close(stream);
    // After a failed read the string still has the full length resize gave it, zeros or partial
    // data included.
    if (!ok) out.clear();
    return ok;
}

}  // namespace Bootstrapper
