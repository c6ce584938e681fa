#include "qdl_vesp/source/user/tools/install_files.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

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

namespace {

// An entry on its way through the pass: where it goes, and the temporary file its content is
// fetched into (none when it needs no fetch).
struct FileJob {
    const vesp::InstallEntry* entry = nullptr;
    std::string target;
    std::string base;
    std::string temp;
    vmr::intrusive_ptr<vesp::FileBufferHandler> file;
    uint64_t fetched = 0;
    uint64_t unplanned = 0;
    ResultCode result = E_SUCCESS;  // the fetch's
    bool ended = false;             // the fetch ended; under the fetchers' lock
};

// Everything before an entry's content is fetched. E_EXISTS: the file is current; E_SUCCESS
// with no file: it was patched; E_SUCCESS with a file: its content is to be fetched into it.
ResultCode PrepareInstall(const InstallInputs& in, FileJob& job) {
    vesp::ContainerlessUpdateState& state = *in.state;
    ContainerlessWork& work = *in.work;
    const vesp::InstallEntry& entry = *job.entry;
    if (!JoinEntryPath(&job.target, state.m_targetPath, entry.name)) return vesp::E_INVALID_PATH;
    if (!FindVolatileBase(in, entry.CKey, &job.base) && !JoinEntryPath(&job.base, state.m_sourcePath, entry.name))
        return vesp::E_INVALID_PATH;
    uint64_t size = 0;
    if (Exists(job.target, &size) &&
        IsUpToDate(size, job.target.c_str(), entry,
                   state.m_trustUnhashedSize && !IsDigestCached(job.target.c_str())))
        return vesp::E_EXISTS;
    if (IsSizeTrusted(entry.name)) {
        // The scan counted these bytes as done.
        work.totalBytes += entry.ESize;
        state.Reporter().Progress(vesp::CU_STAGE_INSTALL, "", work.doneBytes, work.totalBytes, work.downloadedBytes, 0,
                                  work.filesDone);
    }
    ResultCode result = in.postWork->MakeParentDirectories(job.target);
    if (result != E_SUCCESS) return result;
    if (in.oldTable && in.patchManifest && in.patchGroup) {
        result = PatchFile(in, job.target, job.base, entry, &job.fetched, &job.unplanned);
        if (result == E_SUCCESS) return result;
        if (result == vesp::E_CANCEL || state.IsCancelled()) return vesp::E_CANCEL;
        // A full disk is no patch's fault: the whole file would not fit either.
        if (result == vesp::E_DISK_FULL) return result;
    }
    if (!TempName(job.target, &job.temp)) return vesp::E_INVALID_PATH;
    job.file = new vesp::FileBufferHandler(job.temp, false, 0, false);
    return E_SUCCESS;
}

// The entry's whole content, from its archive or stored loose, into the job's file.
ResultCode FetchContent(const InstallInputs& in, FileJob& job) {
    vesp::ContainerlessUpdateState& state = *in.state;
    const vesp::InstallEntry& entry = *job.entry;
    // The file is made where its folder was made: never through a link planted there since.
    if (PassesThroughLink(state.m_targetPath, job.temp)) return vesp::E_NOT_DIRECTORY;
    ResultCode result = FetchFromArchive(state, entry.CKey, LookupIn(in.dataGroup), *in.newTable, *job.file);
    if (result == vesp::E_NOT_FOUND) {
        Key encoded;
        result = in.newTable->GetEKey(entry.CKey, &encoded);
        if (result == E_SUCCESS)
            result = FetchLooseFile(state, entry.CKey, encoded, entry.ESize, entry.CSize, *job.file);
    }
    return result;
}

// A temporary file that will not be put in place: it goes, with any raw bytes a failed decode
// left under its name.
void DiscardContent(FileJob& job) {
    job.file->Close(true);
    qdl_unlink(job.temp.c_str());
}

// After the fetch: the file goes to the post-work array, or away when the fetch failed.
ResultCode FinishInstall(const InstallInputs& in, FileJob& job, ResultCode result) {
    if (result == E_SUCCESS) {
        result = in.postWork->PrepareFile(job.base, job.target, *job.file);
        if (result == E_SUCCESS) job.fetched += job.entry->ESize;
    }
    if (result != E_SUCCESS) {
        DiscardContent(job);
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Failed to fetch file - %s, CKey: %s")
            << job.entry->name.c_str() << job.entry->CKey;
    }
    return result;
}

// How many files' contents are fetched at once. Decoding, verifying and writing one file keep
// a core or two busy and the network well below its pace; the files fetched meanwhile overlap
// them, and their starts and finishes with the first one's stream.
constexpr size_t kFilesInFlight = 3;
// The most bytes the files fetched ahead of the oldest one may hold on disk at once, raw and
// decoded: the oldest file takes the room it always took, a file fetched ahead little more.
// A file larger than this waits until it is the oldest.
constexpr uint64_t kBytesAhead = 128ull << 20;

// What a file fetched ahead holds on disk until it is put in place: its download and its
// decoded content (sizes past the limit count as just past it, so that sums stay in range).
uint64_t BytesOnDisk(const vesp::InstallEntry& entry) {
    if (entry.ESize > kBytesAhead || entry.CSize > kBytesAhead) return kBytesAhead + 1;
    return entry.ESize + entry.CSize;
}

// The threads that fetch the contents of the files in flight, each one file at a time, in the
// order handed. The pass hands no more files than there are threads, so a file handed starts
// at once. Without a thread to be had, a file is fetched in the caller's thread.
class ContentFetchers {
public:
    ContentFetchers(const InstallInputs& in, size_t threads) : m_in(in), m_limit(threads) {}
    ContentFetchers(const ContentFetchers&) = delete;
    ContentFetchers& operator=(const ContentFetchers&) = delete;
    ~ContentFetchers() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) thread.join();
    }

    void Start(FileJob& job) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(&job);
            ++m_handed;
        }
        if (m_threads.size() < std::min(m_handed, m_limit)) {
            try {
                m_threads.emplace_back([this] { Run(); });
            } catch (const std::system_error&) {
            }
        }
        if (!m_threads.empty()) {
            m_wake.notify_one();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.pop_front();
        }
        job.result = FetchContent(m_in, job);
        std::lock_guard<std::mutex> lock(m_mutex);
        job.ended = true;
    }

    // Waits until the job's fetch ended; its result is then in job.result.
    void Wait(FileJob& job) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ended.wait(lock, [&] { return job.ended; });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) return;
            FileJob& job = *m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            const ResultCode result = FetchContent(m_in, job);
            lock.lock();
            job.result = result;
            job.ended = true;
            m_ended.notify_all();
        }
    }

    const InstallInputs& m_in;
    const size_t m_limit;
    size_t m_handed = 0;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake;   // a job was handed, or the fetchers stop
    std::condition_variable m_ended;  // a job's fetch ended
    std::deque<FileJob*> m_queue;
    bool m_stop = false;
};

}  // namespace

ResultCode InstallFile(const InstallInputs& in, const vesp::InstallEntry& entry, uint64_t* fetched,
                       uint64_t* unplanned) {
    FileJob job;
    job.entry = &entry;
    ResultCode result = PrepareInstall(in, job);
    if (result == E_SUCCESS && job.file) result = FinishInstall(in, job, FetchContent(in, job));
    *fetched = job.fetched;
    *unplanned = job.unplanned;
    return result;
}

ResultCode InstallFiles(const InstallInputs& in) {
    vesp::ContainerlessUpdateState& state = *in.state;
    ContainerlessWork& work = *in.work;
    // Old files this run moved aside already (an obsolete file, with the old file moved aside at
    // once) wait for the commit or a revert: the sweep leaves them.
    const std::set<std::string> ownNames = in.postWork->TemporaryNames();
    RemoveStaleFiles(state.m_targetPath, &ownNames);
    if (!state.Reporter().Progress(vesp::CU_STAGE_INSTALL, nullptr, work.doneBytes, work.totalBytes,
                                   work.downloadEstimate, work.diskSpaceNeeded,
                                   static_cast<uint32_t>(work.entries.size())))
        return vesp::E_CANCEL;
    if (state.m_trustUnhashedSize && work.doneBytes == work.totalBytes) return E_SUCCESS;
    uint64_t unplannedSum = 0;
    // A file done, counted and reported in manifest order.
    const auto account = [&](const vesp::InstallEntry& entry, uint64_t fetched, uint64_t unplanned) {
        work.doneBytes += entry.ESize;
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
            const std::string name = fetched != entry.ESize ? entry.name + " *" : entry.name;
            if (!state.Reporter().Progress(vesp::CU_STAGE_INSTALL, name.c_str(), work.doneBytes, work.totalBytes,
                                           work.downloadedBytes, 0, work.filesDone))
                return vesp::E_CANCEL;
        }
        return E_SUCCESS;
    };
    // Patches are made on the pass's own thread, and an early cleanup counts on one new file
    // at a time on disk: either keeps the files one after another.
    const bool patching = in.oldTable && in.patchManifest && in.patchGroup;
    const size_t window = patching || work.earlyCleanup ? 1 : kFilesInFlight;
    ContentFetchers fetchers(in, window > 1 ? window : 0);
    // The files whose contents are being fetched, oldest first. A file left here when the pass
    // ends early (an earlier file failed, or the run was cancelled) is never put in place.
    struct InFlight {
        ContentFetchers& fetchers;
        std::deque<std::unique_ptr<FileJob>> jobs;
        ~InFlight() {
            for (const std::unique_ptr<FileJob>& job : jobs) {
                fetchers.Wait(*job);
                DiscardContent(*job);
            }
        }
    } inFlight{fetchers, {}};
    // The oldest file in flight, finished.
    const auto finishOldest = [&] {
        FileJob& job = *inFlight.jobs.front();
        fetchers.Wait(job);
        ResultCode result = FinishInstall(in, job, job.result);
        if (result == E_SUCCESS) result = account(*job.entry, job.fetched, job.unplanned);
        inFlight.jobs.pop_front();
        return result != E_SUCCESS && state.IsCancelled() ? vesp::E_CANCEL : result;
    };
    const auto finishAll = [&] {
        while (!inFlight.jobs.empty()) {
            const ResultCode result = finishOldest();
            if (result != E_SUCCESS) return result;
        }
        return E_SUCCESS;
    };
    for (const vesp::InstallEntry* entry : work.entries) {
        if (state.IsCancelled()) return vesp::E_CANCEL;
        // Room for one more file: a place in flight, and room on disk for what is fetched ahead.
        for (;;) {
            uint64_t ahead = inFlight.jobs.empty() ? 0 : BytesOnDisk(*entry);
            for (size_t i = 1; i < inFlight.jobs.size(); ++i) ahead += BytesOnDisk(*inFlight.jobs[i]->entry);
            if (inFlight.jobs.size() < window && ahead <= kBytesAhead) break;
            const ResultCode result = finishOldest();
            if (result != E_SUCCESS) return result;
        }
        std::unique_ptr<FileJob> job(new FileJob);
        job->entry = entry;
        ResultCode result = PrepareInstall(in, *job);
        if (result == vesp::E_EXISTS) continue;
        if (result == E_SUCCESS && job->file) {
            if (window == 1) {
                result = FinishInstall(in, *job, FetchContent(in, *job));
            } else {
                fetchers.Start(*job);
                inFlight.jobs.push_back(std::move(job));
                continue;
            }
        }
        // The files before this one are finished first, as they would have been.
        const ResultCode earlier = finishAll();
        if (earlier != E_SUCCESS) return earlier;
        if (result != E_SUCCESS) return state.IsCancelled() ? vesp::E_CANCEL : result;
        result = account(*entry, job->fetched, job->unplanned);
        if (result != E_SUCCESS) return result;
    }
    return finishAll();
}

}  // namespace vesp_ContainerlessUpdate
