#include "qdl_vesp/source/user/tools/install_files.h"

#include <io.h>

#include <cerrno>

#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/file_io.h"
#include "qdl_vesp/include/game/vesp/bs_patch.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/include/game/vesp/md5_util.h"
#include "qdl_vesp/include/game/vesp/patch_manifest.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"
#include "qdl_vesp/source/user/tools/post_work.h"

namespace vesp_ContainerlessUpdate {

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
constexpr uint64_t kPatchChunkSize = 16384;
constexpr uint64_t kPatchReadAhead = 16384;

using vesp::E_SUCCESS;

bool Exists(const std::string& path, uint64_t* size) {
    struct _stat64 info;
    if (qdl_stat(path.c_str(), &info) != 0) return false;
    if (size) *size = static_cast<uint64_t>(info.st_size);
    return true;
}

}  // namespace

bool FindVolatileBase(const InstallInputs& in, const Key& contentKey, std::string* path) {
    if (!in.volatileFiles || in.volatileFiles->empty() || !in.patchManifest) return false;
    const vesp::ClientPatchManifest& manifest = *in.patchManifest;
    for (auto it = manifest.begin(); it != manifest.end(); it.Advance()) {
        if (!(it.FileKey() == contentKey)) continue;
        for (const uint8_t* p = it.PatchesBegin(); p < it.PatchesEnd(); p += it.PatchStride()) {
            const auto found = in.volatileFiles->find(manifest.ReadPatchEntry(p).oldKey);
            if (found != in.volatileFiles->end()) {
                *path = found->second.second;
                return true;
            }
        }
    }
    return false;
}

ResultCode PatchFile(const InstallInputs& in, const std::string& target, const std::string& base,
                     const vesp::InstallEntry& entry, uint64_t* fetched, uint64_t* unplanned) {
    vesp::ContainerlessUpdateState& state = *in.state;
    if (!Exists(base, nullptr)) return vesp::E_NOT_FOUND;
    Key digest;
    ResultCode result = FileDigest(base.c_str(), &digest);
    if (result != E_SUCCESS) return result;
    vmr::intrusive_ptr<vesp::FileBufferHandler> baseFile(new vesp::FileBufferHandler(base, true, 0, false));
    if (digest == entry.CKey) {
        // The old file already holds the new content.
        if (state.m_inPlace && base == target) return E_SUCCESS;
        return in.postWork->PrepareFromExisting(*baseFile, target);
    }
    Key oldEncoded;
    result = in.oldTable->GetEKey(digest, &oldEncoded);
    if (result != E_SUCCESS) return result;
    Key patchKey;
    uint64_t patchSize = 0;
    if (!FindPatch(*in.patchManifest, entry.CKey, oldEncoded, &patchKey, &patchSize)) return vesp::E_NOT_FOUND;
    const bool trusted = IsSizeTrusted(entry.name);
    MemoryHolder patchBytes;
    uint64_t got = 0;
    result = FetchPatchData(state, patchKey, patchSize, LookupIn(in.patchGroup), &patchBytes, &got);
    if (result != E_SUCCESS) {
        *unplanned = trusted ? *fetched + entry.ESize : (entry.ESize > patchSize ? entry.ESize - patchSize : 0);
        return result;
    }
    *fetched += patchSize;
    std::string temp;
    if (!TempName(target, &temp)) return vesp::E_INVALID_PATH;
    vmr::intrusive_ptr<vesp::FileBufferHandler> output(new vesp::FileBufferHandler(temp, false, 0, false));
    // Made before patching: a patch to an empty file writes nothing, and the file must still be.
    if (!output->CreateNew()) result = output->CreateError() == ENOSPC ? vesp::E_DISK_FULL : vesp::E_IO_ERROR;
    if (result == E_SUCCESS) {
        const uint64_t size = patchBytes.Size();
        vmr::intrusive_ptr<vesp::MemoryBufferHandler> patchHandler(
            new vesp::MemoryBufferHandler(patchBytes.Release(), size));
        vesp::BsPatchInputFile oldInput(baseFile.Get(), digest);
        vesp::BsPatchInputFile patchInput(patchHandler.Get(), patchKey);
        vesp::BsPatchOutputFile out(output.Get(), entry.CKey);
        // A patch that announces another size than the entry's is refused before writing.
        result = vesp::BsPatch(oldInput, patchInput, out, kPatchChunkSize, kPatchReadAhead, entry.CSize).status;
    }
    baseFile->Close(false);
    if (result == E_SUCCESS) {
        // The patched bytes must be the entry's content.
        Key produced;
        output->Close(false);
        if (vesp::MD5Util::FileMd5Key(&produced, temp.c_str()) != E_SUCCESS || !(produced == entry.CKey))
            result = vesp::E_DATA_ERROR;
    }
    if (result == E_SUCCESS) result = in.postWork->PrepareFile(base, target, *output);
    if (result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                              "Failed to patch file - %s, CKey: %s, PatchKey: %s")
            << entry.name.c_str() << entry.CKey << patchKey;
        output->Close(true);
        *unplanned = trusted ? *fetched + entry.ESize : entry.ESize;
        return result;
    }
    if (trusted) *unplanned = *fetched;
    return E_SUCCESS;
}

ResultCode InstallFile(const InstallInputs& in, const vesp::InstallEntry& entry, uint64_t* fetched,
                       uint64_t* unplanned) {
    vesp::ContainerlessUpdateState& state = *in.state;
    ContainerlessWork& work = *in.work;
    std::string target, base;
    if (!JoinEntryPath(&target, state.m_targetPath, entry.name)) return vesp::E_INVALID_PATH;
    if (!FindVolatileBase(in, entry.CKey, &base) && !JoinEntryPath(&base, state.m_sourcePath, entry.name))
        return vesp::E_INVALID_PATH;
    uint64_t size = 0;
    if (Exists(target, &size) &&
        IsUpToDate(size, target.c_str(), entry, state.m_trustUnhashedSize && !IsDigestCached(target.c_str())))
        return vesp::E_EXISTS;
    if (IsSizeTrusted(entry.name)) {
        // The scan counted these bytes as done.
        work.totalBytes += entry.ESize;
        state.Reporter().Progress(vesp::CU_STAGE_INSTALL, "", work.doneBytes, work.totalBytes, work.downloadedBytes, 0,
                                  work.filesDone);
    }
    ResultCode result = in.postWork->MakeParentDirectories(target);
    if (result != E_SUCCESS) return result;
    if (in.oldTable && in.patchManifest && in.patchGroup) {
        result = PatchFile(in, target, base, entry, fetched, unplanned);
        if (result == E_SUCCESS) return result;
        if (result == vesp::E_CANCEL || state.IsCancelled()) return vesp::E_CANCEL;
        // A full disk is no patch's fault: the whole file would not fit either.
        if (result == vesp::E_DISK_FULL) return result;
    }
    std::string temp;
    if (!TempName(target, &temp)) return vesp::E_INVALID_PATH;
    vmr::intrusive_ptr<vesp::FileBufferHandler> file(new vesp::FileBufferHandler(temp, false, 0, false));
    result = FetchFromArchive(state, entry.CKey, LookupIn(in.dataGroup), *in.newTable, *file);
    if (result == vesp::E_NOT_FOUND) {
        Key encoded;
        result = in.newTable->GetEKey(entry.CKey, &encoded);
        if (result == E_SUCCESS) result = FetchLooseFile(state, entry.CKey, encoded, entry.ESize, entry.CSize, *file);
    }
    if (result == E_SUCCESS) {
        result = in.postWork->PrepareFile(base, target, *file);
        if (result == E_SUCCESS) *fetched += entry.ESize;
    }
    if (result != E_SUCCESS) {
        // A failed decode may have left raw bytes under the temporary name: it goes.
        file->Close(true);
        qdl_unlink(temp.c_str());
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Failed to fetch file - %s, CKey: %s")
            << entry.name.c_str() << entry.CKey;
    }
    return result;
}

ResultCode InstallFiles(const InstallInputs& in) {
    vesp::ContainerlessUpdateState& state = *in.state;
    ContainerlessWork& work = *in.work;
    RemoveStaleFiles(state.m_targetPath);
    if (!state.Reporter().Progress(vesp::CU_STAGE_INSTALL, nullptr, work.doneBytes, work.totalBytes,
                                   work.downloadEstimate, work.diskSpaceNeeded,
                                   static_cast<uint32_t>(work.entries.size())))
        return vesp::E_CANCEL;
    if (state.m_trustUnhashedSize && work.doneBytes == work.totalBytes) return E_SUCCESS;
    uint64_t unplannedSum = 0;
    for (const vesp::InstallEntry* entry : work.entries) {
        if (state.IsCancelled()) return vesp::E_CANCEL;
        uint64_t fetched = 0, unplanned = 0;
        const ResultCode result = InstallFile(in, *entry, &fetched, &unplanned);
        if (result == vesp::E_EXISTS) continue;
        if (result != E_SUCCESS) return state.IsCancelled() ? vesp::E_CANCEL : result;
        work.doneBytes += entry->ESize;
        work.downloadedBytes += fetched;
        if (unplanned != 0) {
            unplannedSum += unplanned;
            if (unplannedSum > state.m_byteLimit) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                      "Too much bytes is downloaded against the expected bytes: %d > %d")
                    << unplannedSum << state.m_byteLimit;
                return vesp::E_INSUFFICIENT_CAPACITY;
            }
        }
        if (state.Reporter().Reporter()) {
            ++work.filesDone;
            const std::string name = fetched != entry->ESize ? entry->name + " *" : entry->name;
            if (!state.Reporter().Progress(vesp::CU_STAGE_INSTALL, name.c_str(), work.doneBytes, work.totalBytes,
                                           work.downloadedBytes, 0, work.filesDone))
                return vesp::E_CANCEL;
        }
    }
    return E_SUCCESS;
}

}  // namespace vesp_ContainerlessUpdate
