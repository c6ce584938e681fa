/*
 * Turns a download result into its constant's name through a bounds-checked table.
 */
#include "qdl_dl2/downloader/download_error.h"

namespace qdl {

const char* DownloadErrorName(int32_t error) {
    // Indexed by value, so the order must follow the enum: entry 5 is DOWNLOAD_ERR_BAD_URL, which
    // equals 5.
    static const char* const kNames[] = {
        "DOWNLOAD_OK",
        "DOWNLOAD_CANCELED",
        "DOWNLOAD_ERR_FAILURE",
        "DOWNLOAD_ERR_INVALID_ARGUMENT",
        "DOWNLOAD_ERR_REJECTED",
        "DOWNLOAD_ERR_BAD_URL",
        "DOWNLOAD_ERR_NAME_RESOLUTION_FAILED",
        "DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED",
        "DOWNLOAD_ERR_NOT_AVAILABLE",
    };
    if (error < 0 || error >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "NET_ERR_<unknown>";
    return kNames[error];
}

}  // namespace qdl
