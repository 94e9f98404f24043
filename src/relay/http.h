// HTTP exchanges over libcurl: one transport per outbound route.
//
// An HttpTransport is a proxy rule plus the connections it keeps alive between
// exchanges. Send may be called from many threads at once: an exchange takes an idle
// curl handle from the transport's pool (or makes a new one) and gives it back when it
// ends, so the handle's open connection serves the next exchange to the same server.
// DNS answers and TLS sessions are shared by all handles of one transport.
//
// Rules of every exchange: TLS peers are verified (against RouteOptions.caFile when
// given, else the system's authorities); only http and https; no redirects followed;
// the path is sent exactly as built; no signals. Proxy rules:
//   Direct       never a proxy, and the proxy environment variables are not read.
//   SystemProxy  systemProxy(url) is asked afresh for every exchange; it alone decides,
//                so curl's own reading of the proxy variables (NO_PROXY included) is off.
//
// curl_global_init runs once, from a function-local static, before the first handle
// of the process is made.
//
// Locking: mu_ guards idle_ (the pool); shareLocks_ are the share handle's locks, one
// per kind of shared data. No lock is held while an exchange runs.
#pragma once

#include <curl/curl.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timings.h"
#include "base/waiter.h"

namespace sv {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute, as it goes on the wire
  std::vector<std::string> headers;  // "Name: value" lines of our own
  std::optional<std::string> body;
  Millis timeout{0};  // overall limit of the exchange; 0 for none
  const Waiter* cancel = nullptr;  // a Stop() of this aborts the exchange
};

// Takes the answer's body as it arrives, with the answer's status. Returning false
// stops reading: the rest is abandoned (and the connection with it), and that is not
// a failure of the exchange.
using BodySink = std::function<bool(long status, std::string_view data)>;

struct HttpOutcome {
  long status = 0;  // the final answer's status; 0 when no answer came
  // The transport's failure, if any: with status 0 no answer came; otherwise the
  // body broke off while it was being read.
  std::optional<Error> error;
  // From the start of the exchange until the answer's headers, or until the failure.
  Millis elapsed{0};
};

class HttpTransport {
 public:
  enum class Rule { Direct, SystemProxy };

  HttpTransport(Rule rule, std::string caFile);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  Rule rule() const { return rule_; }

  // One exchange. Thread-safe.
  HttpOutcome Send(const HttpRequest& request, const BodySink& sink);

 private:
  struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
  };
  using Easy = std::unique_ptr<CURL, EasyDeleter>;

  Easy Take();
  void Give(Easy easy);
  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void UnlockShare(CURL*, curl_lock_data data, void* self);

  const Rule rule_;
  const std::string caFile_;
  // Declared before the share and the pool: both use them until they are gone.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::mutex mu_;  // guards idle_
  std::vector<Easy> idle_;
};

// A sink that throws the body away. A short body is read to its end so that the
// connection stays usable; past limit bytes the rest is abandoned.
BodySink DiscardBody(size_t limit = 64 * 1024);

// GET base + "/v1/health" through transport with an overall time limit; the body is
// discarded. The relay is reachable that way when the status is from 200 to 299.
HttpOutcome ProbeHealth(HttpTransport& transport, std::string_view base, Millis timeout);
inline bool HealthOk(const HttpOutcome& o) { return o.status >= 200 && o.status <= 299; }

}  // namespace sv
