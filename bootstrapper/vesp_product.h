// The setup's content-system client for one product ("bts" for the setup itself, "agent" for the
// update agent): which build the regional patch service offers ("versions"), and the update of the
// product's folder to that build through the content library's containerless update, with the
// product's CDN servers ("cdns") and, for the agent, its product configuration.
//
// The patch service is "http://<region>.<suffix>:1119/<product code>"; the region must be a plain
// code of letters and digits, anything else is refused before a host name is built from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bootstrapper/product_config_parser.h"
#include "qdl_dl2/downloader/download_error.h"
#include "qdl_dl2/fetcher/url.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"

namespace qdl {
class Downloader;
class Network;
}  // namespace qdl

namespace vesp {
class IContainerLessClientUpdate;
}

namespace Bootstrapper {

struct ProductDescriptor {
    std::string productCode;
    std::string region;
    std::string branch;
    std::string fallbackBranch;
    int32_t version = 0;
    std::string installPath;
    std::string locale;
    bool needsProductConfig = false;
};

// The containerless update's reporter: forwards errors and progress to the owning product. The
// content library serialises its calls (one at a time, from its worker or network thread).
class UpdateEventHandler : public vesp::ContainerlessReporter {
public:
    using ErrorCallback = std::function<void(int, const char*)>;
    using ProgressCallback = std::function<bool(int, const char*, uint64_t, uint64_t)>;

    void OnError(int code, const char* message) override;
    bool OnProgress(int stage, const char* name, uint64_t done, uint64_t total, uint64_t third, uint64_t fourth,
                    uint32_t count) override;

    ErrorCallback errorCallback;
    ProgressCallback progressCallback;
};

class VespProduct {
public:
    enum ErrorCode : int32_t {
        PRODUCT_OK = 0,
        PRODUCT_FAILED = 1,
        PRODUCT_BAD_DATA = 2,
        PRODUCT_EMPTY_FILE = 3,
        PRODUCT_NETWORK_UNAVAILABLE = 4,
        PRODUCT_UPDATE_FAILED = 5,
        PRODUCT_CONTENT_ERROR = 6,
        PRODUCT_FILE_ERROR = 7,
        PRODUCT_CREATE_DIRECTORY_FAILED = 8,
        PRODUCT_UNSUPPORTED_LOCATION = 9,
        PRODUCT_DISK_FULL = 10,
    };
    using ErrorCallback = std::function<void(ErrorCode, const std::string&)>;
    using ProgressCallback = std::function<void(const float&)>;

    // The progress and outcome of one Update. The reporter writes it from the update's threads
    // under `lock`; the waiting thread reads `fraction` without it and the rest, under it, once
    // the update has stopped running.
    struct UpdateStatus {
        std::mutex lock;
        uint64_t bytesDone = 0;
        uint64_t bytesTotal = 0;
        uint64_t phaseBase = 0;
        std::atomic<float> fraction{0.0f};
        int32_t errorCode = 0;
        std::string message;
    };

    // The patch service's port and the wait loop's period while an update runs.
    static constexpr uint32_t kPatchServicePort = 1119;
    static constexpr uint32_t kUpdatePollMs = 100;

    // Codes and paths are normalised as the patch service expects them (lower case, '/').
    VespProduct(const ProductDescriptor& descriptor, std::unique_ptr<ProductConfigParser> parser,
                ErrorCallback errorCallback);
    ~VespProduct();
    VespProduct(const VespProduct&) = delete;
    VespProduct& operator=(const VespProduct&) = delete;

    // Learns the remote build. Reports a failure through the error callback (which may throw)
    // and returns false; after CancelAll returns true with no remote build.
    bool FetchVersions(const ProgressCallback& progress);
    // Brings the product's folder to the remote build; false (reported) when it cannot, false
    // without a report when cancelled or when the update ends unsuccessful without an error.
    bool Update(const ProgressCallback& progress);
    // Stops every download, now and later. Only sets a flag and wakes the waits: safe from any
    // thread.
    void CancelAll();
    // Ends the update and shuts the network down. For the thread that ran the downloads (the
    // network's loop runs there, and its parts may only be shut down there); the destructor then
    // has nothing left to do. A product is not used after it.
    void Shutdown();

    const ProductDescriptor& Descriptor() const { return descriptor_; }
    // The region and branches, once the region is known (normalised as in the constructor). For
    // the worker's thread, before the product's first request.
    void SetRegion(const std::string& region, const std::string& branch, const std::string& fallbackBranch);
    bool CancelRequested() const { return cancelRequested_.load(); }
    // The patch service's address of this product; empty while the region is missing or refused.
    std::string PatchUrl() const { return patchUrl_.ToString(); }

    // The reporter's two targets (the update's threads; public for the handler's bindings).
    void OnUpdateError(int code, const char* message);
    bool OnUpdateProgress(int code, const char* text, uint64_t first, uint64_t second);
    UpdateEventHandler& EventHandler() { return *eventHandler_; }
    UpdateStatus& Status() { return *status_; }

    // The digest check of the product configuration against the "blobs" list: the expected
    // digest text of the "all" row, or false when the list has no such row.
    static bool FindListedBlobDigest(const std::string& blobs, std::string& digest);
    // The whole text's MD5 (every byte, NULs included) compared with a listed digest of 32 hex
    // digits of either case; any other listed text never matches.
    static bool BlobMatchesDigest(const std::string& blob, const std::string& listedDigest, std::string& computedHex);

    int32_t remoteVersion = 0;

private:
    void ReportError(ErrorCode code, const std::string& message);
    void BuildPatchUrl();
    void ShutdownNetwork();
    ErrorCode SyncFile(const qdl::URL& url, const char* serverSet, std::string& out);
    ErrorCode SyncFromService(const char* name, std::string& out);
    ErrorCode CreateDownloader();
    ErrorCode FetchVersionTable();
    const vesp::VersionInfoEntry* FindVersionRow();
    ErrorCode FetchCdnInfo(vesp::CDNInfo& table);
    ErrorCode FetchProductConfig(const vesp::Key& key, const std::string& configPath);
    ErrorCode FetchProductConfigBlobs(std::string& out);
    ErrorCode PrepareInstallPath(const std::string& path);
    static ErrorCode MapDownloadError(qdl::DownloadError error);

    ProductDescriptor descriptor_;
    qdl::URL patchUrl_;
    ErrorCallback errorCallback_;
    std::atomic<bool> cancelRequested_{false};
    vesp::VersionInfo versions_;
    std::shared_ptr<qdl::Downloader> downloader_;
    std::shared_ptr<qdl::Network> network_;
    std::unique_ptr<UpdateEventHandler> eventHandler_;
    std::unique_ptr<vesp::IContainerLessClientUpdate> update_;
    std::unique_ptr<UpdateStatus> status_;
    std::unique_ptr<ProductConfigParser> parser_;
    // CancelAll wakes the network loop of a download and the update's wait through these.
    std::mutex wakeLock_;
    void* wakeEvent_ = nullptr;  // a manual-reset event, set by CancelAll
};

// The progress report's effect on a status record (codes 10 and 11 move the byte counts, the
// fraction follows when the total is known). The caller holds the record's lock.
void ApplyUpdateProgress(VespProduct::UpdateStatus& status, int code, const char* text, uint64_t first, uint64_t second);
// The product error of a content-update error code.
VespProduct::ErrorCode MapUpdateError(int code);

}  // namespace Bootstrapper
