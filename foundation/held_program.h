// A program held from its signature check until it has started. The agent and the platform
// application are started from their own folders, where their own names and folders matter to
// them, so they are not copied (VerifiedProgram does that for the setup's other programs).
// Instead the file is opened before it is checked, sharing reading only, and its folder and every
// folder above it are opened without delete sharing: from the first byte the check reads until
// Release, no process can write the file, delete or rename it, rename another file over it, or
// move a folder on its path away, so the program that starts is the file that was checked.
#pragma once

#include <vector>

#include "foundation/code_signature.h"

namespace Velmora::Process {

class HeldProgram {
public:
    // Holds the program at `path` (UTF-8), then checks it with VerifyFileSignature. A file that
    // cannot be held is never valid: the check's own status when it fails too, else {4, 0, the
    // system error of the hold}. Never throws.
    explicit HeldProgram(const char* path);
    // Lets the file and its folder go.
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    const SignatureCheckResult& Check() const { return check_; }
    // Held and checked: the program may be started by its path while this object holds it.
    bool IsValid() const { return check_.status == 0; }
    // Lets go once the process has started (or will not be).
    void Release();

private:
    SignatureCheckResult check_{4, 0, 0};
    void* file_ = nullptr;
    std::vector<void*> folders_;  // the file's folder and every folder above it
};

}  // namespace Velmora::Process
