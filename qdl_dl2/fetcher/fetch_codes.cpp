/*
 * Turns result codes and request types into the names of their constants, for logs and statistics.
 */
#include "qdl_dl2/fetcher/fetch_codes.h"

namespace qdl {

const char* GetFetchErrorName(int32_t error) {
    // Indexed by the code itself, so the order must match FetchError: FETCH_ERR_PROTOCOL, 8, is
    // the ninth entry. A new code needs its name here at the same place.
    static const char* const kNames[] = {
        "FETCH_OK",
        "FETCH_CANCELED",
        "FETCH_ERR_REJECTED",
        "FETCH_ERR_UNKNOWN_ID",
        "FETCH_ERR_INVALID_ARGUMENT",
        "FETCH_ERR_NOT_FOUND",
        "FETCH_ERR_ACCESS_DENIED",
        "FETCH_ERR_SERVER",
        "FETCH_ERR_PROTOCOL",
        "FETCH_ERR_NETWORK",
        "FETCH_ERR_NAME",
        "FETCH_ERR_TOO_MANY_REQUESTS",
        "FETCH_ERR_PLATFORM_NOT_SUPPORTED",
        "FETCH_ERR_FAILURE",
    };
    if (error < 0 || error >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "FETCH_ERR_<unknown>";
    return kNames[error];
}

const char* FetchRequestTypeName(uint32_t type) {
    switch (type) {
        case FETCH_REQ_NONE: return "FETCH_REQ_NONE";
        case FETCH_REQ_GET: return "FETCH_REQ_GET";
        case FETCH_REQ_SIZE: return "FETCH_REQ_SIZE";
        default: return nullptr;
    }
}

}  // namespace qdl
