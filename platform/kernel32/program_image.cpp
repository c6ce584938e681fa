// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/program_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/errno_map.h"
#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/kernel32/program_image_internal.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace platform::process {
namespace {

thread_local std::shared_ptr<ProgramImage> t_startImage;

constexpr size_t kCopyBuffer = 1u << 16;

// A memory file that may be sealed and executed. Kernels that know MFD_EXEC are asked for an
// executable one outright (a system may make memory files non-executable by default); older ones
// refuse the flag and make them executable anyway.
int NewMemoryFile(const char* name) {
    int fd = static_cast<int>(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
    if (fd < 0 && errno == EINVAL) fd = static_cast<int>(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    return fd;
}

// Copies all of `from`, from its first byte, to `to`; errno set on failure.
bool CopyAll(int from, int to) {
    std::vector<char> buffer(kCopyBuffer);
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        at += got;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(to, buffer.data() + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            written += put;
        }
    }
}

}  // namespace

std::shared_ptr<ProgramImage> ThreadStartImage() { return t_startImage; }

std::string OwnProgramPath() {
    std::string native(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", native.data(), native.size());
    if (n <= 0) return std::string();
    native.resize(static_cast<size_t>(n));
    // Only a process that runs an image takes the variable's word for its program; read once, as
    // the program's own later changes to its environment do not change what it runs.
    static const std::string imagePath = [] {
        const char* value = std::getenv(kImagePathVariable);
        return std::string(value ? value : "");
    }();
    if (native.compare(0, 7, "/memfd:") == 0 && !imagePath.empty()) return imagePath;
    return native;
}

}  // namespace platform::process

using namespace platform;

HANDLE PlatformOpenProgramImage(HANDLE file) {
    if (PLATFORM_FAULT("PlatformOpenProgramImage")) return nullptr;
    const std::shared_ptr<file::FileObject> source = file::LookupFile(file);
    if (!source) return nullptr;
    if (source->fd < 0 || source->isDirectory || !source->canRead) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::string name = source->native.substr(source->native.find_last_of('/') + 1);
    const int image = process::NewMemoryFile(name.c_str());
    if (image < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    auto object = std::make_shared<process::ProgramImage>();
    object->fd = image;  // closed with the object from here on
    object->native = source->native;
    object->windows = source->windows;
    object->drive = source->drive;
    object->canRead = true;
    if (!process::CopyAll(source->fd, image)) {
        SetLastErrorFromErrno(errno == 0 ? EIO : errno);
        return nullptr;
    }
    // Sealed: from here no descriptor, mapping or process can change a byte or the size.
    if (::fcntl(image, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    unsigned char magic[4] = {};
    if (::pread(image, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        std::memcmp(magic, "\x7f" "ELF", 4) != 0) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    if (::lseek(image, 0, SEEK_SET) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    return InsertHandle(object);
}

BOOL PlatformSetStartImage(HANDLE image) {
    if (!image) {
        process::t_startImage.reset();
        return TRUE;
    }
    auto object = std::dynamic_pointer_cast<process::ProgramImage>(LookupHandle(image));
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    process::t_startImage = std::move(object);
    return TRUE;
}
