#include "ui/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/encoding.h"
#include "base/listen.h"
#include "base/log.h"
#include "qr/qr.h"

namespace sv {
namespace {

constexpr int kQRScale = 6;

constexpr std::string_view kGoodbye =
    "<!doctype html>"
    "<body style=\"margin:0;height:100vh;display:flex;align-items:center;"
    "justify-content:center;text-align:center;"
    "font:15px -apple-system,BlinkMacSystemFont,system-ui,sans-serif;"
    "background:#eef1f3;color:#243440\">"
    "Sarvonel Receiver has stopped. You can close this tab."
    "</body>";

constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Invalid UTF-8 (a path, a peer's name, an error text cut at a byte count) is
// replaced rather than failing the whole answer.
std::string Encode(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Plain(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// True when every value of header is one of the allowed ones (or there is none).
template <size_t N>
bool AllValuesIn(const httplib::Request& req, const char* header, const std::string (&allowed)[N]) {
  const size_t n = req.get_header_value_count(header);
  for (size_t i = 0; i < n; ++i) {
    const std::string v = req.get_header_value(header, i);
    bool found = false;
    for (const auto& a : allowed) found = found || v == a;
    if (!found) return false;
  }
  return true;
}

// The value of the first "retry" in the raw query, decoded; empty when absent.
std::string FirstRetry(const std::string& target) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const size_t eq = part.find('=');
    const std::string key = httplib::detail::decode_url(std::string(part.substr(0, eq)), true);
    if (key != "retry") continue;
    if (eq == std::string_view::npos) return "";
    return httplib::detail::decode_url(std::string(part.substr(eq + 1)), true);
  }
  return "";
}

// Why a listener on 127.0.0.1:port can't be had, found by trying once ourselves:
// the HTTP library reports only that binding failed.
std::string ListenError(int port) {
  const std::string where = fmt::format("listen tcp 127.0.0.1:{}", port);
  if (port < 0 || port > 65535) return where + ": invalid port";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("{}: socket: {}", where, std::strerror(errno));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string why;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = fmt::format("bind: {}", std::strerror(errno));
  } else if (::listen(fd, 1) != 0) {
    why = fmt::format("listen: {}", std::strerror(errno));
  } else {
    why = "cannot listen";
  }
  ::close(fd);
  return fmt::format("{}: {}", where, why);
}

}  // namespace

struct UIServer::Impl {
  Impl(UI& b, ConfigStore& c, UIHooks h) : board(b), cfg(c), hooks(std::move(h)) {
    const int port = board.port();
    hosts[0] = fmt::format("127.0.0.1:{}", port);
    hosts[1] = fmt::format("localhost:{}", port);
    origins[0] = "http://" + hosts[0];
    origins[1] = "http://" + hosts[1];
    // Browsers leave the default port out of Host and Origin.
    hosts[2] = port == 80 ? "127.0.0.1" : hosts[0];
    hosts[3] = port == 80 ? "localhost" : hosts[1];
    origins[2] = "http://" + hosts[2];
    origins[3] = "http://" + hosts[3];
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res);
  void State(httplib::Response& res);
  void QR(httplib::Response& res);
  void SaveDir(const httplib::Request& req, httplib::Response& res);
  void Diag(const httplib::Request& req, httplib::Response& res);
  void Quit(httplib::Response& res);

  // Exactly one Host, naming this server by its loopback address or "localhost".
  bool OwnHost(const httplib::Request& req) const {
    return req.get_header_value_count("Host") == 1 && AllValuesIn(req, "Host", hosts);
  }
  // Not marked by the browser as sent from another site.
  bool SameSite(const httplib::Request& req) const {
    static const std::string kSites[] = {"same-origin", "none"};
    return AllValuesIn(req, "Sec-Fetch-Site", kSites) && AllValuesIn(req, "Origin", origins);
  }

  UI& board;
  ConfigStore& cfg;
  const UIHooks hooks;
  std::string hosts[4];
  std::string origins[4];
  httplib::Server svr;

  enum class Phase { kIdle, kBinding, kListening, kDone };
  std::mutex mu;  // guards phase and stopping
  std::condition_variable cv;
  Phase phase = Phase::kIdle;
  bool stopping = false;
};

void UIServer::Impl::Dispatch(const httplib::Request& req, httplib::Response& res) {
  if (!OwnHost(req)) return Plain(res, 403, "forbidden");
  const std::string& path = req.path;
  if (path == "/state") return State(res);
  if (path == "/qr.png") return QR(res);
  if (path == "/savedir") {
    if (!SameSite(req)) return Plain(res, 403, "forbidden");
    return SaveDir(req, res);
  }
  if (path == "/diag") return Diag(req, res);
  if (path == "/quit") {
    if (!SameSite(req)) return Plain(res, 403, "forbidden");
    return Quit(res);
  }
  res.status = 200;
  // Another page must not frame this one: a frame made invisible over a decoy could take
  // the user's click to Stop, Save or Retry. The page's own script and style are inline,
  // and it loads nothing from anywhere else.
  res.set_header("Content-Security-Policy", kPagePolicy);
  res.set_header("X-Frame-Options", "DENY");
  res.set_content(std::string(StatusPage()), "text/html; charset=utf-8");
}

void UIServer::Impl::State(httplib::Response& res) {
  const BoardState s = board.Published(*cfg.Get());
  res.status = 200;
  res.set_content(Encode(ToJson(s), -1) + "\n", "application/json");
}

void UIServer::Impl::QR(httplib::Response& res) {
  const std::string code = board.Snapshot().pairCode;
  if (code.empty()) return Plain(res, 404, "no pair code");
  auto png = qr::PNG(JoinURL(cfg.Get()->relay, code), kQRScale);
  if (!png.ok()) return Plain(res, 500, png.error().message());
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(AsText(*png)), "image/png");
}

void UIServer::Impl::SaveDir(const httplib::Request& req, httplib::Response& res) {
  res.status = 204;
  const auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return;
  const auto it = body.find("dir");
  if (it == body.end() || it->is_null()) return;
  if (!it->is_string()) return;
  std::string dir = it->get<std::string>();
  if (dir.empty()) return;
  // A failed save keeps the folder for this run; the next change saves again.
  (void)cfg.Update([&](Config& c) { c.saveDir = std::move(dir); });
}

void UIServer::Impl::Diag(const httplib::Request& req, httplib::Response& res) {
  if (FirstRetry(req.target) == "1") {
    if (!SameSite(req)) return Plain(res, 403, "forbidden");
    if (hooks.retry) hooks.retry();
  }
  if (!hooks.diagnose) return Plain(res, 500, "diagnostics unavailable");
  const nlohmann::ordered_json report = hooks.diagnose();
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(Encode(report, 2) + "\n", "application/json");
}

void UIServer::Impl::Quit(httplib::Response& res) {
  res.status = 200;
  // The releaser runs once the answer has been written out (or given up on), so the
  // program never ends before the browser has the whole page.
  res.set_content_provider(
      kGoodbye.size(), "text/html; charset=utf-8",
      [](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(kGoodbye.data() + offset, length);
      },
      [quit = hooks.quit](bool) {
        if (quit) quit();
      });
}

UIServer::UIServer(UI& board, ConfigStore& cfg, UIHooks hooks)
    : impl_(std::make_unique<Impl>(board, cfg, std::move(hooks))) {
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Dispatch(req, res);
  };
  // Matches every decoded path, new lines included.
  const std::string all = "[\\s\\S]*";
  impl->svr.Get(all, handler);
  impl->svr.Post(all, handler);
  impl->svr.Put(all, handler);
  impl->svr.Patch(all, handler);
  impl->svr.Delete(all, handler);
  impl->svr.Options(all, handler);
  // The library has no handler table for the remaining methods (TRACE, CONNECT).
  impl->svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    static const std::string kRouted[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (const auto& m : kRouted) {
      if (req.method == m) return httplib::Server::HandlerResponse::Unhandled;
    }
    impl->Dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  impl->svr.set_socket_options(ReuseAddressOnly);
}

UIServer::~UIServer() { Stop(); }

bool UIServer::Serve() {
  Impl& s = *impl_;
  const int port = s.board.port();
  {
    std::lock_guard lock(s.mu);
    if (s.phase != Impl::Phase::kIdle || s.stopping) {
      if (s.phase == Impl::Phase::kIdle) s.phase = Impl::Phase::kDone;
      s.cv.notify_all();
      Log("ui: server closed");
      return false;
    }
    s.phase = Impl::Phase::kBinding;
  }
  const bool bound = s.svr.bind_to_port("127.0.0.1", port);
  {
    std::lock_guard lock(s.mu);
    s.phase = bound ? Impl::Phase::kListening : Impl::Phase::kDone;
    s.cv.notify_all();
  }
  if (!bound) {
    Log("ui: {}", ListenError(port));
    return false;
  }
  const bool clean = s.svr.listen_after_bind();
  bool stopped;
  {
    // Notified under the lock: once Stop() sees kDone it may destroy this object.
    std::lock_guard lock(s.mu);
    stopped = s.stopping;
    s.phase = Impl::Phase::kDone;
    s.cv.notify_all();
  }
  if (stopped) {
    Log("ui: server closed");
    return true;
  }
  Log("ui: {}", clean ? "server closed" : "accept failed");
  return false;
}

void UIServer::Stop() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.phase != Impl::Phase::kBinding; });
  if (s.phase != Impl::Phase::kListening) return;
  // The listener is bound; wait for its accept loop to start so that stop() reaches it.
  while (s.phase == Impl::Phase::kListening && !s.svr.is_running()) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  if (s.phase == Impl::Phase::kListening) {
    lock.unlock();
    s.svr.stop();
    lock.lock();
  }
  s.cv.wait(lock, [&] { return s.phase == Impl::Phase::kDone; });
}

bool UIServer::WaitUntilListening() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] {
    return s.phase == Impl::Phase::kListening || s.phase == Impl::Phase::kDone ||
           (s.phase == Impl::Phase::kIdle && s.stopping);
  });
  return s.phase == Impl::Phase::kListening;
}

}  // namespace sv
