/*
 * Detects another running receiver by requesting its local /state page with libcurl. CurlFree ties
 * the easy handle to a unique_ptr, so every return path frees it. Discard throws the response body
 * away.
 */
#include "core/instance.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace sv {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Reporting every byte as taken keeps curl from aborting the transfer, which would make a live
// instance look absent.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

bool alreadyRunning(int port, Millis limit) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return false;
  const std::string url = fmt::format("http://127.0.0.1:{}/state", port);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");  // a loopback check never goes through a proxy
  // Keeps the time-out from relying on signals, which a threaded process cannot use safely.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
  long status = 0;
  // If no response code is available, status stays 0 and the answer is false.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
}

}  // namespace sv
