// The setup's content-system client for one product ("bts" for the setup itself, "agent" for the
// update agent): which build the patch service offers, and the update of the product's folder.
//
// INTERIM until the content-system product lands with the network and content libraries: this
// build cannot download, so every download fails the way the network library reports that no
// server is available (DOWNLOAD_ERR_NOT_AVAILABLE), which the product reports as
// PRODUCT_NETWORK_UNAVAILABLE. Nothing here pretends to have fetched or installed anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bootstrapper/product_config_parser.h"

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

    // Codes and paths are normalised as the patch service expects them (lower case, '/').
    VespProduct(const ProductDescriptor& descriptor, std::unique_ptr<ProductConfigParser> parser,
                ErrorCallback errorCallback);
    ~VespProduct();
    VespProduct(const VespProduct&) = delete;
    VespProduct& operator=(const VespProduct&) = delete;

    // Learns the remote build. Reports a failure through the error callback (which may throw)
    // and returns false; after CancelAll returns true with no remote build.
    bool FetchVersions(const ProgressCallback& progress);
    // Brings the product's folder to the remote build; false (reported) when it cannot.
    bool Update(const ProgressCallback& progress);
    // Stops every download, now and later. Only sets a flag: safe from any thread.
    void CancelAll();

    const ProductDescriptor& Descriptor() const { return descriptor_; }
    // The region and branches, once the region is known (normalised as in the constructor). For
    // the worker's thread, before the product's first request.
    void SetRegion(const std::string& region, const std::string& branch, const std::string& fallbackBranch);
    bool CancelRequested() const { return cancelRequested_.load(); }

    int32_t remoteVersion = 0;

private:
    void ReportError(ErrorCode code, const std::string& message);

    ProductDescriptor descriptor_;
    std::unique_ptr<ProductConfigParser> parser_;
    ErrorCallback errorCallback_;
    std::atomic<bool> cancelRequested_{false};
};

}  // namespace Bootstrapper
