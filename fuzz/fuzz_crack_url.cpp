// InternetCrackUrlA over arbitrary URL text: URLs come from settings, server lists and redirects.
#include <wininet.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Cracks one URL text twice, first copying host and path into local buffers, then taking them as
// pointers into the text; both results are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  char host[1024], path[1024], extra[64];
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = sizeof host;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = sizeof path;
  InternetCrackUrlA(url.c_str(), 0, 0, &parts);
  URL_COMPONENTSA pointers{};
  pointers.dwStructSize = sizeof pointers;
  // With the string pointer left null, any nonzero length requests a pointer into the URL instead
  // of a copy.
  pointers.dwHostNameLength = 1;
  pointers.dwUrlPathLength = 1;
  pointers.lpszExtraInfo = extra;
  pointers.dwExtraInfoLength = sizeof extra;
  InternetCrackUrlA(url.c_str(), 0, 0, &pointers);
  return 0;
}
