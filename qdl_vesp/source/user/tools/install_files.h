// The install pass of an update run: every entry the scan selected is brought up to date, by
// leaving a current file alone, patching the old file into the new content, or fetching the
// whole content from an archive or stored loose. New content is always written under a
// temporary name and handed to the post-work array, which puts it in place with a way back.
#pragma once

#include <cstdint>
#include <string>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_vesp/source/user/tools/install_plan.h"

namespace vesp {
class ContainerlessUpdateState;
class StaticArchiveIndexGroup;
}  // namespace vesp

namespace vesp_ContainerlessUpdate {

// What the pass reads; the tables and groups are the run's, the optional ones may be null.
struct InstallInputs {
    vesp::ContainerlessUpdateState* state = nullptr;
    ContainerlessWork* work = nullptr;
    PostWorkArray* postWork = nullptr;
    vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup> dataGroup;
    vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup> patchGroup;
    vesp::EncodingTable* newTable = nullptr;
    vesp::EncodingTable* oldTable = nullptr;
    const vesp::ClientPatchManifest* patchManifest = nullptr;
    const VolatileFileMap* volatileFiles = nullptr;
};

ResultCode InstallFiles(const InstallInputs& in);
// E_EXISTS: the file was current. fetched: the bytes downloaded for it; unplanned: those the
// scan did not plan.
ResultCode InstallFile(const InstallInputs& in, const vesp::InstallEntry& entry, uint64_t* fetched,
                       uint64_t* unplanned);
// E_NOT_FOUND: no usable patch.
ResultCode PatchFile(const InstallInputs& in, const std::string& target, const std::string& base,
                     const vesp::InstallEntry& entry, uint64_t* fetched, uint64_t* unplanned);
// The local old file that only the "Volatile" tag kept and that a patch to contentKey starts from.
bool FindVolatileBase(const InstallInputs& in, const Key& contentKey, std::string* path);

}  // namespace vesp_ContainerlessUpdate
