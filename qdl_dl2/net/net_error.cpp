/*
 * Maps a network status number to the name of its constant through a table indexed by the number
 * itself.
 */
#include "qdl_dl2/net/net_error.h"

namespace qdl {

const char* NetErrorName(int32_t error) {
    // The order must follow the values of NetError, from 0 without gaps; an entry out of place
    // would give wrong names for later codes.
    static const char* const kNames[] = {
        "NET_OK",
        "NET_CANCELED",
        "NET_ERR_FAILURE",
        "NET_ERR_NOT_CONNECTED",
        "NET_ERR_CONNECTED",
        "NET_ERR_NOT_IMPLEMENTED",
        "NET_ERR_INVALID_ARGUMENT",
        "NET_ERR_INSUFFICIENT_CAPACITY",
        "NET_ERR_ACCESS_DENIED",
        "NET_ERR_CONNECTION_REFUSED",
        "NET_ERR_CONNECTION_RESET",
        "NET_ERR_CONNECTION_ABORTED",
        "NET_ERR_CONNECTION_TIMED_OUT",
        "NET_ERR_UNREACHABLE",
        "NET_ERR_PROTOCOL",
        "NET_ERR_IN_PROGRESS",
        "NET_ERR_WOULD_BLOCK",
        "NET_ERR_NOT_FOUND",
    };
    // Rejecting negative values first keeps them from being used as an index; the upper limit
    // follows the table's size.
    if (error < 0 || error >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "NET_ERR_<unknown>";
    return kNames[error];
}

}  // namespace qdl
