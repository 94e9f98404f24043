/*
 * Runs HTTP exchanges through libcurl. Take hands out a pooled or new easy handle. Send sets every
 * option afresh, runs curl_easy_perform with an Exchange on its own stack, and the callbacks
 * OnHeader, OnBody and OnProgress record the final status, feed the sink and poll for
 * cancellation. Send then clears the handle's pointers into its frame, and Give returns the handle
 * to the pool. The share handle, locked through LockShare and UnlockShare, lets the handles of one
 * transport reuse DNS answers and TLS sessions.
 */
#include "relay/http.h"

#include <chrono>
#include <cstring>

#include "relay/route.h"

namespace sv {
namespace {

// Idle handles kept per transport; each holds at most a few open connections.
constexpr size_t kMaxIdleHandles = 8;

void GlobalInit() {
  // The function-local static makes curl_global_init run on the first call only, even when
  // transports are built from several threads at once.
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)once;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The state of one exchange, shared with curl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  const Waiter* cancel = nullptr;
  std::chrono::steady_clock::time_point start;
  bool headersDone = false;
  long status = 0;
  Millis elapsed{0};
  bool stoppedBySink = false;
};

Millis Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // The blank line ends a header block; interim (1xx) answers have blocks of their own.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    // Only the first header block with a status of 200 or above is recorded. A "100" block
    // followed by a "200" block records 200, and a later blank line cannot overwrite it.
    if (code >= 200 && !ex->headersDone) {
      ex->headersDone = true;
      ex->status = code;
      ex->elapsed = Since(ex->start);
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // When body bytes come before OnHeader has seen the blank line, the status is read from curl
  // here, so the sink never gets a status of 0 because of ordering.
  if (!ex->headersDone) {
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &ex->status);
    ex->headersDone = true;
    ex->elapsed = Since(ex->start);
  }
  if (!(*ex->sink)(ex->status, std::string_view(data, size * n))) {
    ex->stoppedBySink = true;
    // Because stoppedBySink is set, Send can tell this write error apart from a real one.
    return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // This is installed only when request.cancel is set, so cancel is non-null here. A nonzero
  // return makes curl abort with CURLE_ABORTED_BY_CALLBACK.
  return ex->cancel->Stopped() ? 1 : 0;
}

// curl's short text, with the detail of the error buffer where it adds something.
std::string CurlDetail(CURLcode code, const char* errbuf) {
  std::string brief = curl_easy_strerror(code);
  std::string detail = errbuf;
  if (detail.empty()) return brief;
  // If the buffer already contains curl's short text, the buffer is returned alone; otherwise the
  // two are joined as "brief: detail".
  if (detail.find(brief) != std::string::npos) return detail;
  return brief + ": " + detail;
}

}  // namespace

HttpTransport::HttpTransport(Rule rule, std::string caFile) : rule_(rule), caFile_(std::move(caFile)) {
  GlobalInit();
  // If curl_share_init fails, share_ stays null and the handles work without sharing.
  share_.reset(curl_share_init());
  if (share_) {
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &HttpTransport::LockShare);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &HttpTransport::UnlockShare);
    // The lock callbacks cast this pointer back. Copying is deleted, so the pointer stays this
    // transport's own.
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpTransport::~HttpTransport() {
  // Handles first: a share may only be cleaned up once no handle uses it.
  idle_.clear();
}

void HttpTransport::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // There is one mutex for each kind of curl_lock_data. The access mode is ignored, so shared
  // reads are also exclusive.
  static_cast<HttpTransport*>(self)->shareLocks_[data].lock();
}

void HttpTransport::UnlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<HttpTransport*>(self)->shareLocks_[data].unlock();
}

HttpTransport::Easy HttpTransport::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Easy easy = std::move(idle_.back());
      idle_.pop_back();
      // Options go back to their defaults; open connections and caches stay.
      curl_easy_reset(easy.get());
      return easy;
    }
  }
  Easy easy(curl_easy_init());
  if (easy && share_) curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_.get());
  return easy;
}

void HttpTransport::Give(Easy easy) {
  std::lock_guard lock(mu_);
  // A handle beyond the limit is destroyed when easy goes out of scope, and its connections close
  // with it.
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(easy));
}

HttpOutcome HttpTransport::Send(const HttpRequest& request, const BodySink& sink) {
  HttpOutcome out;
  auto fail = [&](std::string_view detail) {
    out.error = Error::format("{} {}: {}", request.method, request.url, detail);
    return out;
  };

  Easy easy = Take();
  if (!easy) return fail("cannot make an HTTP handle");
  CURL* c = easy.get();

  std::string proxy;
  if (rule_ == Rule::SystemProxy) proxy = systemProxy(request.url);

  Slist headers;
  auto addHeader = [&](const std::string& h) {
    // When the append fails, the header is dropped and the list keeps what it had. Calling release
    // before reset stops the list from being freed when curl returns the same head.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  };
  for (const auto& h : request.headers) addHeader(h);
  // No "Expect: 100-continue" round trip, and no form content type of curl's own.
  addHeader("Expect:");
  if (!request.body) addHeader("Content-Type:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.easy = c;
  ex.sink = &sink;
  ex.cancel = request.cancel;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
  // An empty proxy means none at all; curl then reads no proxy variable either.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // A timeout of 0 also means no limit to curl, which matches HttpRequest.timeout.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (request.cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  }
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // A body-less POST still says "Content-Length: 0".
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // The size is set first so that the copy takes exactly that many bytes. With COPYPOSTFIELDS
    // curl keeps its own copy, so body may go away before perform.
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // Other methods, such as PUT, send the same body with the method name replaced.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  ex.start = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(c);
  if (!ex.headersDone) ex.elapsed = Since(ex.start);
  if (code == CURLE_OK && !ex.headersDone) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
  // A status of 0 means no answer. A failure before any header gives 0 even if curl holds a code,
  // so a refused connection reports 0.
  out.status = ex.headersDone || code == CURLE_OK ? ex.status : 0;
  out.elapsed = ex.elapsed;

  // The handle must not point at this frame's buffers once it is back in the pool.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  Give(std::move(easy));

  // When the sink stops the transfer, the exchange still counts as a success: error stays empty
  // and the status is kept.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && ex.stoppedBySink)) return out;
  // An abort counts as "canceled" only if the waiter really stopped; any other abort gets curl's
  // text.
  if (code == CURLE_ABORTED_BY_CALLBACK && request.cancel && request.cancel->Stopped()) {
    return fail("canceled");
  }
  return fail(CurlDetail(code, errbuf));
}

BodySink DiscardBody(size_t limit) {
  return [seen = size_t{0}, limit](long, std::string_view data) mutable {
    seen += data.size();
    return seen <= limit;
  };
}

HttpOutcome ProbeHealth(HttpTransport& transport, std::string_view base, Millis timeout) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::string(base) + "/v1/health";
  req.timeout = timeout;
  return transport.Send(req, DiscardBody());
}

}  // namespace sv
