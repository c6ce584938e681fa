// A program held from its signature check until it has started. The agent and the platform
// application are started from their own folders, where their own names and folders matter to
// them, so they are not copied to another folder (VerifiedProgram does that for the setup's other
// programs). Instead the file is opened, sharing reading only, and its folder and every folder
// above it are opened without delete sharing, so that others see the program in use as on
// Windows; and its bytes are copied, through that open, into a sealed image that nothing can
// change. The check reads the image and the start runs the image (LaunchOptions.image), so the
// program that starts is the bytes that were checked, whatever any process of the machine does to
// the file, its name or its folders meanwhile, share modes or not. The started program is still
// told its path: it runs as the file in its folder.
#pragma once

#include <vector>

#include "foundation/code_signature.h"

namespace Velmora::Process {

class HeldProgram {
public:
    // Holds the program at `path` (UTF-8), makes its image and checks the image with
    // VerifyImageSignature. A file that cannot be held or imaged (a program that is no executable
    // of the host, such as a script) is never valid: the file's own check status when that fails
    // too, else {4, 0, the system error of the hold or the image}. Never throws.
    explicit HeldProgram(const char* path);
    // Lets the file and its folder go.
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    const SignatureCheckResult& Check() const { return check_; }
    // Held and checked: the program may be started from Image() while this object holds it.
    bool IsValid() const { return check_.status == 0; }
    // The checked image, for LaunchOptions.image; null when there is none or after Release.
    void* Image() const { return image_; }
    // Lets go once the process has started (or will not be).
    void Release();

private:
    SignatureCheckResult check_{4, 0, 0};
    void* file_ = nullptr;
    void* image_ = nullptr;
    std::vector<void*> folders_;  // the file's folder and every folder above it
};

}  // namespace Velmora::Process
