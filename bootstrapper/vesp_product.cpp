#include "bootstrapper/vesp_product.h"

#include <algorithm>
#include <cctype>

#include "log/log.h"

namespace Bootstrapper {

namespace {

const qdra::log::LogSource g_productLog("VespProduct");

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

VespProduct::VespProduct(const ProductDescriptor& descriptor, std::unique_ptr<ProductConfigParser> parser,
                         ErrorCallback errorCallback)
    : descriptor_(descriptor), parser_(std::move(parser)), errorCallback_(std::move(errorCallback)) {
    descriptor_.productCode = Lower(descriptor_.productCode);
    descriptor_.region = Lower(descriptor_.region);
    descriptor_.branch = Lower(descriptor_.branch);
    descriptor_.fallbackBranch = Lower(descriptor_.fallbackBranch);
    std::replace(descriptor_.installPath.begin(), descriptor_.installPath.end(), '\\', '/');
}

VespProduct::~VespProduct() = default;

void VespProduct::SetRegion(const std::string& region, const std::string& branch, const std::string& fallbackBranch) {
    descriptor_.region = Lower(region);
    descriptor_.branch = Lower(branch);
    descriptor_.fallbackBranch = Lower(fallbackBranch);
}

void VespProduct::ReportError(ErrorCode code, const std::string& message) {
    errorCallback_(code, message);  // an empty callback is a programming error (bad_function_call)
}

bool VespProduct::FetchVersions(const ProgressCallback& progress) {
    progress(0.0f);
    if (remoteVersion == 0) {
        if (cancelRequested_.load()) {
            progress(1.0f);
            return true;
        }
        { qdra::log::LogLine(g_productLog, qdra::log::LEVEL_INFO) << "Fetching remote version info for " << descriptor_.productCode; }
        // No network library in this build: the versions download finds no server.
        { qdra::log::LogLine(g_productLog, qdra::log::LEVEL_ERROR) << "Download failed: DOWNLOAD_ERR_NOT_AVAILABLE"; }
        { qdra::log::LogLine(g_productLog, qdra::log::LEVEL_ERROR) << "Failed to download versions file"; }
        ReportError(PRODUCT_NETWORK_UNAVAILABLE, std::string());
        return false;
    }
    progress(1.0f);
    return true;
}

bool VespProduct::Update(const ProgressCallback&) {
    if (cancelRequested_.load()) return false;
    if (remoteVersion == 0) {
        { qdra::log::LogLine(g_productLog, qdra::log::LEVEL_ERROR) << "No remote build known for " << descriptor_.productCode; }
        ReportError(PRODUCT_FAILED, std::string());
        return false;
    }
    // No content library in this build: the update cannot be created.
    { qdra::log::LogLine(g_productLog, qdra::log::LEVEL_ERROR) << "failed to create the Containerless object"; }
    ReportError(PRODUCT_FAILED, std::string());
    return false;
}

void VespProduct::CancelAll() { cancelRequested_.exchange(true); }

}  // namespace Bootstrapper
