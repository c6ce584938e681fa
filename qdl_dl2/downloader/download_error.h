// The result of every downloader operation and of every download.
#pragma once

#include <cstdint>

namespace qdl {

enum DownloadError : int32_t {
    DOWNLOAD_OK = 0,
    DOWNLOAD_CANCELED = 1,
    DOWNLOAD_ERR_FAILURE = 2,
    DOWNLOAD_ERR_INVALID_ARGUMENT = 3,
    DOWNLOAD_ERR_REJECTED = 4,
    DOWNLOAD_ERR_BAD_URL = 5,
    DOWNLOAD_ERR_NAME_RESOLUTION_FAILED = 6,
    DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED = 7,
    DOWNLOAD_ERR_NOT_AVAILABLE = 8,
};

// The constant's name. Any value outside 0..8 gives "NET_ERR_<unknown>", the text the network
// error names give for values out of range (logs have always shown it so).
const char* DownloadErrorName(int32_t error);

}  // namespace qdl
