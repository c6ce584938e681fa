// Result codes of the HTTP fetcher and the kinds of fetch request.
#pragma once

#include <cstdint>

namespace qdl {

enum FetchError : int32_t {
    FETCH_OK = 0,
    FETCH_CANCELED = 1,
    FETCH_ERR_REJECTED = 2,
    FETCH_ERR_UNKNOWN_ID = 3,
    FETCH_ERR_INVALID_ARGUMENT = 4,
    FETCH_ERR_NOT_FOUND = 5,
    FETCH_ERR_ACCESS_DENIED = 6,
    FETCH_ERR_SERVER = 7,
    FETCH_ERR_PROTOCOL = 8,
    FETCH_ERR_NETWORK = 9,
    FETCH_ERR_NAME = 10,
    FETCH_ERR_TOO_MANY_REQUESTS = 11,
    FETCH_ERR_PLATFORM_NOT_SUPPORTED = 12,
    FETCH_ERR_FAILURE = 13,
};

// The constant's name; "FETCH_ERR_<unknown>" for any value outside 0..13.
const char* GetFetchErrorName(int32_t error);

enum FetchRequestType : uint32_t {
    FETCH_REQ_NONE = 0,
    FETCH_REQ_GET = 1,  // sent as "GET"
    FETCH_REQ_SIZE = 2,  // sent as "HEAD"
};

// "FETCH_REQ_NONE", "FETCH_REQ_GET" or "FETCH_REQ_SIZE"; null for another value.
const char* FetchRequestTypeName(uint32_t type);

}  // namespace qdl
