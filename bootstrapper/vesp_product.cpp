/*
 * Updates one installed product: it fetches a version table, a CDN table and a product
 * configuration, then starts a containerless update with the keys and servers they name and polls
 * it until it ends. FetchVersions has to come before Update, which refuses to run while
 * remoteVersion is 0 and looks up its row in the table loaded there. The small files all go
 * through SyncFile, which runs the network loop on the calling thread. Update reports arrive
 * through the event handler and are kept in status_, which the polling loop reads. CancelAll sets
 * the flag that the waits and steps check.
 */
#include "bootstrapper/vesp_product.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "bootstrapper/locator.h"
#include "foundation/file.h"
#include "foundation/md5.h"
#include "log/log.h"
#include "qdl_base/source/base/file_io.h"
#include "qdl_base/source/base/text_utils.h"
#include "qdl_dl2/async/dispatcher.h"
#include "qdl_dl2/downloader/downloader.h"
#include "qdl_dl2/net/network.h"
#include "qdl_vesp/include/game/vesp/containerless_client_update.h"
#include "qdl_vesp/include/game/vesp/download_sink.h"
#include "qdl_vesp/include/game/vesp/key.h"

namespace Bootstrapper {

namespace {

const qdra::log::LogSource g_productLog("VespProduct");

#define PRODUCT_LOG(level) QDRA_LOG(g_productLog, ::qdra::log::level)

// Names of the downloader's two server sets: CreateDownloader fills the first, FetchCdnInfo the
// second. A request names its set and carries only a path.
constexpr const char* kPatchServiceSet = "patch-service";
constexpr const char* kCdnSet = "cdns";
constexpr const char* kUpdateMethod = "containerless_krvx";
constexpr unsigned kPathAndQuery = 0x30;
constexpr unsigned kSchemeHostPort = 0x0d;
constexpr uint32_t kHttpAndHttps = 3;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F become where char is signed.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Text made only of spaces gives an empty string: begin reaches end, and the second loop then has
// nothing to do.
std::string Trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && qdl::IsSpace(text[begin])) ++begin;
    while (end > begin && qdl::IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string Escaped(const std::string& text) { return qdra::log::EscapeOutsideText(text); }

// What a download's completion and its waiter share: the completion may run after the waiter
// has given up (a cancel), in a later pass of the loop, so it must not point into the waiter's
// frame.
struct SyncState {
    bool done = false;
    // Starts as PRODUCT_OK so that a wait broken off by a cancel, before the completion has run,
    // returns no error.
    VespProduct::ErrorCode result = VespProduct::PRODUCT_OK;
};

}  // namespace

// ---- the update's reporter ----

void UpdateEventHandler::OnError(int code, const char* message) {
    if (errorCallback) errorCallback(code, message);
}

// Passes on the first four values and drops the rest. The answer tells the update whether to go
// on, so a handler without a callback answers true.
bool UpdateEventHandler::OnProgress(int stage, const char* name, uint64_t done, uint64_t total, uint64_t, uint64_t,
                                    uint32_t) {
    if (!progressCallback) return true;
    return progressCallback(stage, name, done, total);
}

// PRODUCT_FAILED serves only as the answer for codes without a case here; OnUpdateError relies on
// that to log them as unhandled. A new case that returns it would be logged as unhandled too.
VespProduct::ErrorCode MapUpdateError(int code) {
    switch (code) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 9: return VespProduct::PRODUCT_UPDATE_FAILED;
    case 8: return VespProduct::PRODUCT_FILE_ERROR;
    case 13: case 14: return VespProduct::PRODUCT_CONTENT_ERROR;
    case 15: case 16: return VespProduct::PRODUCT_DISK_FULL;
    default: return VespProduct::PRODUCT_FAILED;
    }
}

// Code 10 opens a phase and sets the base; code 11 counts from that base, not from the previous
// report. For example, code 10 with 200 and 1000 gives 0.2; code 11 with 300 then gives 500 bytes
// and 0.5, and another with 400 gives 600 bytes and 0.6. Codes 0 to 9 and 12 leave the counts as
// they are. The caller holds the status lock.
void ApplyUpdateProgress(VespProduct::UpdateStatus& status, int code, const char* text, uint64_t first, uint64_t second) {
    if (code == 10) {
        if (text) status.message = text;
        status.bytesDone = first;
        status.bytesTotal = second;
        status.phaseBase = first;
    } else if (code == 11) {
        status.bytesDone = status.phaseBase + first;
    } else if (code < 0 || code > 12) {
        PRODUCT_LOG(LEVEL_ERROR) << "Unhandled KRVX progress code=" << code;
    }
    // Without a total there is nothing to divide by, so the fraction keeps its last value.
    if (status.bytesTotal > 0) {
        const float fraction = static_cast<float>(status.bytesDone) / static_cast<float>(status.bytesTotal);
        status.fraction.exchange(fraction);
    }
}

// Stores only the mapped code, and a later error replaces an earlier one. The message goes to the
// log; the text that Update reports at the end is the one from the last code 10 progress report.
void VespProduct::OnUpdateError(int code, const char* message) {
    PRODUCT_LOG(LEVEL_ERROR) << "KRVX Error: code=" << code << " message=" << Escaped(message ? message : "");
    const ErrorCode mapped = MapUpdateError(code);
    if (mapped == PRODUCT_FAILED) PRODUCT_LOG(LEVEL_ERROR) << "Unhandled KRVX error=" << code;
    std::lock_guard<std::mutex> guard(status_->lock);
    status_->errorCode = mapped;
}

bool VespProduct::OnUpdateProgress(int code, const char* text, uint64_t first, uint64_t second) {
    {
        // Held only while the record changes. Update takes the same lock to read the error code
        // and message after its wait.
        std::lock_guard<std::mutex> guard(status_->lock);
        ApplyUpdateProgress(*status_, code, text, first, second);
    }
    // Never cancels from inside a report: the answer asks the update to stop, and the wait loop
    // turns the flag into Cancel.
    return !cancelRequested_.load();
}

// ---- construction ----

VespProduct::VespProduct(const ProductDescriptor& descriptor, std::unique_ptr<ProductConfigParser> parser,
                         ErrorCallback errorCallback)
    : descriptor_(descriptor), errorCallback_(std::move(errorCallback)), parser_(std::move(parser)) {
    // Table lookups compare text exactly, so the codes are brought to lower case once here. This
    // has to happen before BuildPatchUrl, which builds the region and product code into the
    // address.
    descriptor_.productCode = Lower(descriptor_.productCode);
    descriptor_.region = Lower(descriptor_.region);
    descriptor_.branch = Lower(descriptor_.branch);
    descriptor_.fallbackBranch = Lower(descriptor_.fallbackBranch);
    std::replace(descriptor_.installPath.begin(), descriptor_.installPath.end(), '\\', '/');
    BuildPatchUrl();
    versions_.SetName("versions");
    eventHandler_ = std::make_unique<UpdateEventHandler>();
    // Both callbacks capture this, so the handler must not be called once the product is gone.
    eventHandler_->errorCallback = [this](int code, const char* message) { OnUpdateError(code, message); };
    eventHandler_->progressCallback = [this](int code, const char* text, uint64_t first, uint64_t second) {
        return OnUpdateProgress(code, text, first, second);
    };
    // Reports that arrive before the first update land in a record nobody reads.
    status_ = std::make_unique<UpdateStatus>();
    // A manual-reset event, initially unset: once CancelAll sets it, it stays set, and later waits
    // return at once as well.
    wakeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

VespProduct::~VespProduct() {
    parser_.reset();
    status_.reset();
    update_.reset();
    eventHandler_.reset();
    // Has to run while downloader_ and network_ still exist, because it finishes the downloader's
    // queued work on the network's loop.
    ShutdownNetwork();
    {
        // CancelAll may be posting to the network from another thread, so the pointer is cleared
        // under the lock that it takes.
        std::lock_guard<std::mutex> guard(wakeLock_);
        network_.reset();
    }
    downloader_.reset();
    if (wakeEvent_) CloseHandle(wakeEvent_);
}

// Drops the update, the network and the downloader but keeps the descriptor, the parser and the
// version table. With downloader_ null, the next SyncFile builds a new network and downloader.
void VespProduct::Shutdown() {
    update_.reset();
    ShutdownNetwork();
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        network_.reset();
    }
    downloader_.reset();
}

// Nobody else runs this network's loop now (it runs only inside a download's wait on the worker
// thread): the downloader's shutdown runs its queued work here, as far as it goes without waiting
// for the network, and the network's shutdown then drops what is left. Without it, the requests,
// connections and their completions that a cancelled download left queued hold one another for
// ever.
void VespProduct::ShutdownNetwork() {
    // A copy taken under the lock keeps the network alive through the shutdown without holding
    // wakeLock_ all that time. It is null when no downloader was ever created.
    std::shared_ptr<qdl::Network> network;
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        network = network_;
    }
    if (!network) return;
    qdl::Dispatcher* dispatcher = network->GetDispatcher();
    if (downloader_) {
        // Shared with the action, which may still be queued when the loop below gives up.
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (downloader_->Shutdown(qdl::MakeAction([done] { done->store(true); }))) {
            // Stops when the completion has run or when Poll finds nothing more to do, so a
            // completion that never comes cannot hold up the shutdown.
            while (!done->load() && dispatcher->Poll()) {
            }
        }
    }
    network->Shutdown();
}

void VespProduct::BuildPatchUrl() {
    // The region becomes part of a host name: only a plain code of letters and digits does.
    if (!IsSafeRegionCode(descriptor_.region)) {
        patchUrl_ = qdl::URL();
        return;
    }
    const std::string text = "http://" + descriptor_.region + "." + GetPatchServiceDomain() + ":" +
                             std::to_string(kPatchServicePort) + "/" + descriptor_.productCode;
    patchUrl_ = qdl::URL(text);
}

// Call it before the first download or after Shutdown: CreateDownloader gives the patch server's
// address to the server set only once, when it builds the downloader. A nonzero remoteVersion also
// stays, and FetchVersions then does not fetch again.
void VespProduct::SetRegion(const std::string& region, const std::string& branch, const std::string& fallbackBranch) {
    descriptor_.region = Lower(region);
    descriptor_.branch = Lower(branch);
    descriptor_.fallbackBranch = Lower(fallbackBranch);
    BuildPatchUrl();
}

void VespProduct::ReportError(ErrorCode code, const std::string& message) {
    errorCallback_(code, message);  // an empty callback is a programming error (bad_function_call)
}

void VespProduct::CancelAll() {
    PRODUCT_LOG(LEVEL_DEBUG) << "CancelAll received";
    // The flag is set before anything is woken; a waiter woken first could read the old value and
    // go back to waiting.
    cancelRequested_.exchange(true);
    // Keeps Shutdown or the destructor from clearing network_ between the test and the post below.
    std::lock_guard<std::mutex> guard(wakeLock_);
    if (wakeEvent_) SetEvent(wakeEvent_);
    // A download's wait sits in a pass of the network loop: an empty action ends that pass.
    if (network_) network_->GetDispatcher()->Post(qdl::MakeAction([] {}));
}

// ---- downloads ----

VespProduct::ErrorCode VespProduct::MapDownloadError(qdl::DownloadError error) {
    if (error == qdl::DOWNLOAD_OK) return PRODUCT_OK;
    PRODUCT_LOG(LEVEL_ERROR) << "Download error - " << qdl::DownloadErrorName(error);
    switch (error) {
    // These two are logged above but count as no error. If nothing was received and no cancel was
    // requested, SyncFile still turns the result into PRODUCT_EMPTY_FILE.
    case qdl::DOWNLOAD_CANCELED:
    case qdl::DOWNLOAD_ERR_REJECTED: return PRODUCT_OK;
    case qdl::DOWNLOAD_ERR_FAILURE:
    case qdl::DOWNLOAD_ERR_INVALID_ARGUMENT:
    case qdl::DOWNLOAD_ERR_BAD_URL:
    case qdl::DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED: return PRODUCT_BAD_DATA;
    case qdl::DOWNLOAD_ERR_NAME_RESOLUTION_FAILED:
    case qdl::DOWNLOAD_ERR_NOT_AVAILABLE: return PRODUCT_NETWORK_UNAVAILABLE;
    default:
        PRODUCT_LOG(LEVEL_ERROR) << "Unhandled download error!";
        return PRODUCT_BAD_DATA;
    }
}

// Builds the network and downloader on first use. The members are set only after every step has
// succeeded, so a failure leaves them null and the next call starts again; each failing step shuts
// down what was built before it.
VespProduct::ErrorCode VespProduct::CreateDownloader() {
    if (downloader_) return PRODUCT_OK;
    if (!patchUrl_.GetHost() || !*patchUrl_.GetHost()) {
        PRODUCT_LOG(LEVEL_ERROR) << "No valid download region for the patch service: \"" << Escaped(descriptor_.region)
                                 << "\"";
        return PRODUCT_FAILED;
    }
    std::shared_ptr<qdl::Network> network;
    if (qdl::CreateStandardNetwork(&network, qdl::StandardNetworkParams{}) != 0 || !network) {
        PRODUCT_LOG(LEVEL_ERROR) << "Failed to create network service";
        return PRODUCT_FAILED;
    }
    qdl::StandardDownloaderParams params;
    params.network = network.get();
    params.protocols = kHttpAndHttps;
    std::shared_ptr<qdl::Downloader> downloader;
    if (qdl::CreateStandardDownloader(&downloader, params) != qdl::DOWNLOAD_OK || !downloader) {
        PRODUCT_LOG(LEVEL_ERROR) << "Failed to create standard downloader instance";
        network->Shutdown();
        return PRODUCT_FAILED;
    }
    std::shared_ptr<qdl::DownloadServerSet> set;
    downloader->GetServerSet(&set, kPatchServiceSet);
    qdl::ServerParams server;
    // Only the server part goes into the set. The path comes from each request, where SyncFile
    // cuts it from the full URL.
    server.url = qdl::URL(patchUrl_, kSchemeHostPort);
    server.ReadUrlOptions();
    if (!set || set->AddServer(server) != qdl::DOWNLOAD_OK) {
        PRODUCT_LOG(LEVEL_ERROR) << "Failed to add patching url to server set " << server.url.ToString();
        downloader->Shutdown();
        network->Shutdown();
        return PRODUCT_FAILED;
    }
    downloader_ = std::move(downloader);
    // network_ is set under the lock because CancelAll reads it, possibly from another thread.
    std::lock_guard<std::mutex> guard(wakeLock_);
    network_ = std::move(network);
    return PRODUCT_OK;
}

// Blocks until the download ends or is cancelled. A cancel normally returns PRODUCT_OK with out
// unchanged, so callers have to check cancelRequested_ as well as the code before they use the
// text.
VespProduct::ErrorCode VespProduct::SyncFile(const qdl::URL& url, const char* serverSet, std::string& out) {
    const ErrorCode created = CreateDownloader();
    if (created != PRODUCT_OK) return created;

    qdl::DownloadRequest request;
    request.type = qdl::DOWNLOAD_REQ_GET;
    request.set = serverSet;
    request.path = qdl::URL(url, kPathAndQuery);
    request.offset = 0;
    request.size = qdl::kDownloadSizeAll;

    vmr::intrusive_ptr<vesp::DownloadBufferSink> sink(new vesp::DownloadBufferSink());
    auto state = std::make_shared<SyncState>();
    const uint64_t id = downloader_->Download(request, sink.Get(), [state](qdl::DownloadError error) {
        state->result = MapDownloadError(error);
        state->done = true;
    });

    qdl::Dispatcher* dispatcher = network_->GetDispatcher();
    while (!state->done) {
        // Checked before each pass of the loop. RunOne may block, which is why CancelAll posts an
        // empty action to make it return.
        if (cancelRequested_.load()) break;
        if (!dispatcher->RunOne()) break;
    }
    // Only a download that is still open is cancelled; its completion may then run later, on its
    // own reference to state.
    if (!state->done && cancelRequested_.load()) downloader_->Cancel(id);

    if (!cancelRequested_.load() && state->done && state->result == PRODUCT_OK) {
        const std::vector<uint8_t>& buffer = sink->Buffer();
        out.assign(buffer.begin(), buffer.end());
        sink->Buffer().clear();
        // A finished download of zero bytes gets its own error, so an empty body is not taken for
        // a table or configuration.
        if (out.empty()) {
            PRODUCT_LOG(LEVEL_ERROR) << "Sync retrieved an empty file";
            return PRODUCT_EMPTY_FILE;
        }
        return PRODUCT_OK;
    }
    return state->result;
}

VespProduct::ErrorCode VespProduct::SyncFromService(const char* name, std::string& out) {
    return SyncFile(patchUrl_.Join(name), kPatchServiceSet, out);
}

// ---- the version table ----

bool VespProduct::FetchVersions(const ProgressCallback& progress) {
    progress(0.0f);
    // Zero means not fetched yet. Once a version is known, later calls skip the download and only
    // report progress.
    if (remoteVersion == 0) {
        PRODUCT_LOG(LEVEL_INFO) << "Fetching remote version info for " << descriptor_.productCode;
        const ErrorCode code = FetchVersionTable();
        if (code != PRODUCT_OK) {
            PRODUCT_LOG(LEVEL_ERROR) << "Failed to download versions file";
            ReportError(code, std::string());
            return false;
        }
        // A cancel that arrives after the table was read discards the version, so Update cannot go
        // on with it. The method still returns true, so the caller has to look at remoteVersion or
        // its own cancel state.
        if (cancelRequested_.load()) remoteVersion = 0;
    }
    progress(1.0f);
    return true;
}

VespProduct::ErrorCode VespProduct::FetchVersionTable() {
    std::string text;
    const ErrorCode code = SyncFromService("versions", text);
    if (code != PRODUCT_OK) return code;
    // On a cancel the text may be empty, so it is not parsed and remoteVersion stays 0.
    if (cancelRequested_.load()) return PRODUCT_OK;
    std::istringstream in(text);
    (void)versions_.Load(in);  // a malformed table lacks the wanted row, which is the error
    const vesp::VersionInfoEntry* row = FindVersionRow();
    if (!row) return PRODUCT_BAD_DATA;
    remoteVersion = static_cast<int32_t>(row->BuildId);
    return PRODUCT_OK;
}

// Looks for the branch name in the Region column, first match winning, then tries the fallback
// branch. With branch "beta" missing and fallback "live", the "live" row is returned. The pointer
// leads into versions_, so it must not be kept across another Load.
const vesp::VersionInfoEntry* VespProduct::FindVersionRow() {
    auto find = [this](const std::string& key) -> const vesp::VersionInfoEntry* {
        for (const vesp::VersionInfoEntry& row : versions_.Rows())
            if (row.Region == key) return &row;
        return nullptr;
    };
    if (const vesp::VersionInfoEntry* row = find(descriptor_.branch)) return row;
    PRODUCT_LOG(LEVEL_ERROR) << "Branch not found in build config, " << Escaped(descriptor_.branch);
    if (!descriptor_.fallbackBranch.empty()) {
        if (const vesp::VersionInfoEntry* row = find(descriptor_.fallbackBranch)) return row;
        PRODUCT_LOG(LEVEL_ERROR) << "Fallback branch not found in build config, " << Escaped(descriptor_.fallbackBranch);
    }
    return nullptr;
}

// ---- the CDN table ----

VespProduct::ErrorCode VespProduct::FetchCdnInfo(vesp::CDNInfo& table) {
    std::string text;
    const ErrorCode code = SyncFromService("cdns", text);
    // A cancel returns here with the table still empty, so the caller must check the flag before
    // looking for an entry.
    if (code != PRODUCT_OK || cancelRequested_.load()) return code;
    std::istringstream in(text);
    (void)table.Load(in);
    const vesp::CDNInfoEntry* row = table.FindEntry(descriptor_.region.c_str());
    if (!row) {
        PRODUCT_LOG(LEVEL_ERROR) << "Region not found in config, " << Escaped(descriptor_.region);
        // The fallback is "us" itself, so a second lookup would only fail again.
        if (descriptor_.region == "us") return PRODUCT_BAD_DATA;
        row = table.FindEntry("us");
        if (!row) {
            PRODUCT_LOG(LEVEL_ERROR) << "Fallback region not found in config, us";
            return PRODUCT_BAD_DATA;
        }
    }
    // downloader_ is set at this point, because the download above succeeded and SyncFile creates
    // it first.
    std::shared_ptr<qdl::DownloadServerSet> set;
    downloader_->GetServerSet(&set, kCdnSet);
    for (const std::string& text : row->GetServerUrls()) {
        qdl::ServerParams server;
        server.url = qdl::URL(text);
        server.ReadUrlOptions();
        // A refused server is no error, even when none could be added: the product configuration
        // can still come from the patch service if the CDN download fails.
        if (!set || set->AddServer(server) != qdl::DOWNLOAD_OK)
            PRODUCT_LOG(LEVEL_WARNING) << "Failed to add cdn url to server set " << Escaped(text);
    }
    return PRODUCT_OK;
}

// ---- the product configuration ----

bool VespProduct::FindListedBlobDigest(const std::string& blobs, std::string& digest) {
    // Lines first, then cells: a short "all" row never borrows cells of the next line.
    std::vector<std::string> lines;
    std::string line;
    for (char c : blobs) {
        // A CR LF pair ends two lines; the empty one between them has a single empty cell, which
        // matches nothing.
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // The last line may have no line break after it.
    lines.push_back(line);
    for (const std::string& text : lines) {
        std::vector<std::string> cells;
        size_t start = 0;
        for (;;) {
            const size_t bar = text.find('|', start);
            // "eu | all | x | abc" becomes "eu", "all", "x" and "abc". The digest is the second
            // cell after "all", here "abc", wherever "all" stands in its line.
            cells.push_back(Trimmed(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        for (size_t i = 0; i < cells.size(); ++i) {
            if (cells[i] != "all") continue;
            // The first "all" decides. If its row is too short the search fails, even if a later
            // line has a complete one.
            if (i + 2 >= cells.size()) return false;
            digest = cells[i + 2];
            return true;
        }
    }
    return false;
}

// computedHex is filled in before the comparison, so the caller can log it on a mismatch too.
bool VespProduct::BlobMatchesDigest(const std::string& blob, const std::string& listedDigest, std::string& computedHex) {
    uint8_t digest[16];
    Velmora::Hash::MD5(digest, blob.data(), static_cast<uint32_t>(blob.size()));
    const vesp::Key computed(digest, 16);
    computedHex = computed.ToHexString();
    vesp::Key expected;
    const uint32_t used = expected.ParseHex(listedDigest.c_str(), static_cast<uint32_t>(listedDigest.size()));
    // The whole listed text must be the digest: trailing characters are no part of a key.
    if (used != listedDigest.size()) return false;
    return expected == computed;
}

VespProduct::ErrorCode VespProduct::FetchProductConfigBlobs(std::string& out) {
    out.clear();
    // Stays empty when no digest could be obtained; the comparison after the download runs only
    // when it has text.
    std::string expected;
    std::string blobs;
    if (SyncFromService("blobs", blobs) != PRODUCT_OK) {
        PRODUCT_LOG(LEVEL_ERROR) << "Failed to obtain product config metadata for validation";
        PRODUCT_LOG(LEVEL_WARNING) << "The product config of " << descriptor_.productCode << " is used without validation";
    } else if (!FindListedBlobDigest(blobs, expected)) {
        PRODUCT_LOG(LEVEL_ERROR) << "Failed to parse blobs file for " << descriptor_.productCode << ". Content: \""
                                 << Escaped(blobs) << "\"";
        PRODUCT_LOG(LEVEL_WARNING) << "The product config of " << descriptor_.productCode << " is used without validation";
        expected.clear();
    } else if (expected.empty()) {
        PRODUCT_LOG(LEVEL_WARNING) << "The product config of " << descriptor_.productCode << " is used without validation";
    }
    const ErrorCode code = SyncFromService("blob/game", out);
    if (code != PRODUCT_OK) {
        // On any failure the caller gets empty text, so no partial or mismatched configuration can
        // be parsed.
        out.clear();
        return code;
    }
    if (!expected.empty()) {
        std::string computed;
        if (!BlobMatchesDigest(out, expected, computed)) {
            PRODUCT_LOG(LEVEL_ERROR) << "Blob md5 mismatch, got=" << Escaped(expected) << " computed=" << computed;
            out.clear();
            return PRODUCT_BAD_DATA;
        }
    }
    return PRODUCT_OK;
}

// Tries the CDN first, at the path made from the key, and then the patch service's "blob/game".
// Parsing fills parser_, from which Update reads the tags and the update method.
VespProduct::ErrorCode VespProduct::FetchProductConfig(const vesp::Key& key, const std::string& configPath) {
    std::string text;
    // Starts as a failure so that an empty key or an empty configuration path goes straight to the
    // patch service.
    ErrorCode code = PRODUCT_FAILED;
    if (!key.IsEmpty() && !configPath.empty()) {
        char cdnPath[2 * vesp::Key::MAX_SIZE + 8];
        key.ToCdnPath(cdnPath, sizeof cdnPath);
        // Exactly one '/' between the configuration path and the key's path.
        const qdl::URL url = qdl::URL::FromPath(configPath.c_str()).Join(cdnPath);
        code = SyncFile(url, kCdnSet, text);
    }
    // A cancelled download leaves no text and no error: a quit is no broken configuration.
    if (cancelRequested_.load()) return PRODUCT_OK;
    if (code != PRODUCT_OK) {
        code = FetchProductConfigBlobs(text);
        if (code != PRODUCT_OK) return code;
        if (cancelRequested_.load()) return PRODUCT_OK;
    }
    parser_->Parse(text);  // not a JSON object: the parser's exception ends the run (2000)
    if (parser_->GetTags().empty()) {
        PRODUCT_LOG(LEVEL_ERROR) << "Missing tags in product config";
        return PRODUCT_BAD_DATA;
    }
    // Only presence is checked here; Update decides whether the method is one it supports.
    if (parser_->GetUpdateMethod().empty()) {
        PRODUCT_LOG(LEVEL_ERROR) << "Missing update method in product config";
        return PRODUCT_BAD_DATA;
    }
    return PRODUCT_OK;
}

// ---- the update ----

VespProduct::ErrorCode VespProduct::PrepareInstallPath(const std::string& path) {
    if (path.empty() || qdl_get_drive_type(path.c_str()) == 2) {
        PRODUCT_LOG(LEVEL_ERROR) << "Installation to network folders is not supported: " << path;
        return PRODUCT_UNSUPPORTED_LOCATION;
    }
    if (Velmora::File::GetPathType(path.c_str()) == Velmora::File::KIND_NOTHING) {
        // Creation can also fail because something else made the folder after the first check. The
        // second look accepts that case and reports an error only if nothing is there.
        if (!Velmora::File::CreateDirectory(path.c_str(), true) &&
            Velmora::File::GetPathType(path.c_str()) == Velmora::File::KIND_NOTHING) {
            PRODUCT_LOG(LEVEL_ERROR) << "Failed to create download directory: " << path;
            return PRODUCT_CREATE_DIRECTORY_FAILED;
        }
    }
    return PRODUCT_OK;
}

// Runs the steps in a fixed order: version row, install folder, CDN table, product configuration,
// then the update itself. Failures go through ReportError before the return, while a cancel
// noticed between the steps returns false without a report.
bool VespProduct::Update(const ProgressCallback& progress) {
    if (remoteVersion == 0) {
        PRODUCT_LOG(LEVEL_ERROR) << "Attempt to download without syncing with remote service first";
        ReportError(PRODUCT_FAILED, std::string());
        return false;
    }
    progress(0.0f);
    if (descriptor_.needsProductConfig && !parser_) {
        QDRA_LOG_FATAL(g_productLog) << "No product config parser found!";
    }
    const vesp::VersionInfoEntry* version = FindVersionRow();
    if (!version) {
        ReportError(PRODUCT_BAD_DATA, std::string());
        return false;
    }
    // Copied so that the keys used below do not depend on versions_ staying unchanged.
    const vesp::VersionInfoEntry versionRow = *version;
    ErrorCode code = PrepareInstallPath(descriptor_.installPath);
    if (code != PRODUCT_OK) {
        ReportError(code, descriptor_.installPath);
        return false;
    }
    vesp::CDNInfo cdns;
    cdns.SetName("cdns");
    code = FetchCdnInfo(cdns);
    if (code != PRODUCT_OK) {
        PRODUCT_LOG(LEVEL_ERROR) << "Failed to download cdns file";
        ReportError(code, std::string());
        return false;
    }
    if (cancelRequested_.load()) return false;
    // Repeats the choice FetchCdnInfo made, the region first and then "us", because that method
    // returns only a code.
    const vesp::CDNInfoEntry* cdn = cdns.FindEntry(descriptor_.region.c_str());
    if (!cdn) cdn = cdns.FindEntry("us");
    if (!cdn) {  // FetchCdnInfo found one of them; a table that changed is still no crash
        ReportError(PRODUCT_BAD_DATA, std::string());
        return false;
    }

    // The previous update object goes first: its threads end with it, so no report of theirs
    // can reach the record being replaced.
    update_.reset();
    // A fresh record keeps the error, message and byte counts of an earlier run out of this one.
    status_ = std::make_unique<UpdateStatus>();

    std::string tags;
    if (descriptor_.needsProductConfig) {
        code = FetchProductConfig(versionRow.ProductConfig, cdn->ConfigPath);
        // A cancel during the fetch leaves no configuration to judge, and gives no report.
        if (cancelRequested_.load()) return false;
        if (code != PRODUCT_OK) {
            PRODUCT_LOG(LEVEL_ERROR) << "Failed to obtain product config blob file";
            ReportError(code, std::string());
            return false;
        }
        const std::string method = parser_->GetUpdateMethod();
        if (method != kUpdateMethod) {
            PRODUCT_LOG(LEVEL_ERROR) << "Unsupported update method, " << Escaped(method);
            ReportError(PRODUCT_BAD_DATA, std::string());
            return false;
        }
        if (cancelRequested_.load()) return false;
        // Joins the tags with single spaces: "Windows" and "x64" give "Windows x64", and a locale
        // "enUS" makes it "Windows x64 enUS".
        for (const std::string& tag : parser_->GetTags()) tags += (tags.empty() ? "" : " ") + tag;
    } else {
        PRODUCT_LOG(LEVEL_DEBUG) << "No remote product config needed for " << descriptor_.productCode;
        tags = "Windows";
    }
    if (!descriptor_.locale.empty()) tags += " " + descriptor_.locale;

    vesp::InstallationInfo installation;
    vesp::InstallInfoEntry row;
    // The entry carries the requested branch even when the keys come from the fallback branch's
    // row.
    row.Branch = descriptor_.branch;
    row.BuildKey = versionRow.BuildConfig;
    row.CDNKey = versionRow.CDNConfig;
    row.CDNPath = cdn->Path;
    row.CDNServers = cdn->GetServerUrls();
    row.Tags = tags;
    installation.AddOrUpdateEntry(row);
    installation.ActivateBranch(descriptor_.branch.c_str());

    vesp::ContainerlessUpdateParams params;
    // Source and target are the same folder, so the update works on the existing installation in
    // place.
    params.targetPath = descriptor_.installPath;
    params.sourcePath = descriptor_.installPath;
    params.branch = descriptor_.branch;
    params.installationInfo = &installation;
    params.rollbackOnFailure = true;
    params.reporter = eventHandler_.get();
    update_.reset(vesp::CreateContainerlessUpdate(params));
    if (!update_) {
        ReportError(PRODUCT_FAILED, std::string());
        return false;
    }

    PRODUCT_LOG(LEVEL_DEBUG) << "Beginning Download: " << " productCode=" << descriptor_.productCode
                             << " locale=" << descriptor_.locale << " downloadRegion=" << descriptor_.region
                             << " installLocation=" << descriptor_.installPath
                             << " buildConfig=" << versionRow.BuildConfig.ToHexString()
                             << " cdnConfig=" << versionRow.CDNConfig.ToHexString();
    if (!update_->Start()) {
        PRODUCT_LOG(LEVEL_ERROR) << "Failed to start update";
        ReportError(PRODUCT_FAILED, std::string());
        return false;
    }

    bool succeeded = false;
    // A cancel only asks the update to stop. The loop goes on until IsRunning answers false, so
    // Update does not return while its update is still running.
    while (update_->IsRunning(&succeeded)) {
        if (cancelRequested_.load()) {
            PRODUCT_LOG(LEVEL_INFO) << "Canceling update";
            update_->Cancel();
            // This is the update's own downloader, not downloader_, and there may be none.
            if (qdl::Downloader* downloader = update_->GetDownloader()) downloader->Shutdown();
        }
        // Wakes every 100 ms for the progress, at once for a cancel.
        WaitForSingleObject(wakeEvent_, kUpdatePollMs);
        if (cancelRequested_.load()) Sleep(kUpdatePollMs);  // the event stays set: keep the period
        // Read without the lock: the fraction is atomic, and the reporter stores it with exchange.
        const float fraction = status_->fraction.load();
        progress(fraction);
    }

    int32_t errorCode = 0;
    std::string message;
    {
        std::lock_guard<std::mutex> guard(status_->lock);
        errorCode = status_->errorCode;
        message = status_->message;
    }
    // A recorded error outweighs succeeded, so the run fails even if the update says it ended
    // well. If it ended badly with no recorded error, the method returns false without a report.
    if (errorCode != 0) {
        PRODUCT_LOG(LEVEL_ERROR) << "Error occurred during update: " << errorCode;
        ReportError(static_cast<ErrorCode>(errorCode), message);
        return false;
    }
    if (!cancelRequested_.load()) progress(1.0f);
    return succeeded;
}

}  // namespace Bootstrapper
