// Inside the layer: the object behind a program image handle and the image this thread's starts
// run (program_image.h). Only platform/ includes this.
#pragma once

#include <memory>

#include "platform/kernel32/file_internal.h"

namespace platform::process {

// A file object whose descriptor is the sealed image; `native` and `windows` name the program
// file it was copied from.
class ProgramImage : public file::FileObject {};

// The image set by PlatformSetStartImage on this thread, or null.
std::shared_ptr<ProgramImage> ThreadStartImage();

// The environment variable through which a process started from an image learns its program's
// native path; the layer sets it for such a start and removes it from every other.
inline constexpr const char kImagePathVariable[] = "PLATFORM_IMAGE_PATH";

// The native path of the program this process runs: its image's program when it was started
// from one, else the executable /proc names.
std::string OwnProgramPath();

}  // namespace platform::process
