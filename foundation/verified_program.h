// A program that is started exactly as it was when its signature was checked. The programs the
// setup starts (a newer setup from the setup install folder, the crash reporter from the agent's
// folder) sit in folders where every local user may change files, so checking the file and then
// starting it by its path would let another user put a program of their own in between. Instead
// the file is copied once into a new folder of the user's temporary folder that only the user may
// use, the copy is checked, and the copy is what gets started.
#pragma once

#include <string>

#include "foundation/code_signature.h"

namespace Velmora::Process {

class VerifiedProgram {
public:
    // Copies the program at `path` (UTF-8) and checks the copy with VerifyFileSignature. When no
    // copy can be made the check is {4, 0, the system error}. Never throws.
    explicit VerifiedProgram(const char* path);
    // Removes the copy and its folder unless Keep was called.
    ~VerifiedProgram();
    VerifiedProgram(const VerifiedProgram&) = delete;
    VerifiedProgram& operator=(const VerifiedProgram&) = delete;

    // The check of the copy; status 0 when it may be started.
    const SignatureCheckResult& Check() const { return check_; }
    bool IsValid() const { return check_.status == 0; }
    // The copy to start (UTF-8, Windows form); empty unless IsValid.
    const std::string& Path() const { return validPath_; }
    // Leaves the copy in place: a program started from it may run on after this object.
    void Keep() { keep_ = true; }
    // Removes the copy and its folder now, kept or not.
    void Remove();

private:
    SignatureCheckResult check_{4, 0, 0};
    std::string folder_;
    std::string copy_;
    std::string validPath_;
    bool keep_ = false;
};

}  // namespace Velmora::Process
