#include "peers/fake_relay.h"

#include <chrono>
#include <set>
#include <stdexcept>

namespace sv {

// headers is an httplib::Headers multimap with case-insensitive keys; this returns the value of
// the entry find locates, or an empty string when the header is absent.
std::string RelayRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeRelay::FakeRelay() : server_(std::make_unique<httplib::Server>()) { Start(); }

FakeRelay::FakeRelay(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
  // is_valid is false when the SSL server could not load the certificate or key, so the
  // constructor throws before any port is bound.
  if (!server_->is_valid()) throw std::runtime_error("fake relay: bad certificate or key");
  Start();
}

void FakeRelay::Start() {
  // Set before listening starts, because the server creates its task queue from this factory when
  // it begins to listen.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A high per-connection request limit keeps one client connection carrying all of its requests,
  // which is what Connections() counts on.
  server_->set_keep_alive_max_count(100000);
  server_->set_tcp_nodelay(true);
  // Every method through one dispatcher that routes on the raw target. "[\s\S]*" also
  // matches paths whose decoded form holds a newline.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  const std::string any = R"([\s\S]*)";
  server_->Get(any, dispatch);
  server_->Post(any, dispatch);
  server_->Put(any, dispatch);
  server_->Delete(any, dispatch);
  server_->Patch(any, dispatch);
  server_->Options(any, dispatch);
  // bind_to_any_port lets the system choose a free port and returns it, or a value <= 0 on
  // failure.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake relay: cannot bind 127.0.0.1");
  // The loop below waits until the listener runs, so requests to Base() made right after
  // construction are not refused.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeRelay::~FakeRelay() {
  // Set before stop() so that held event streams see Stopping() and call done instead of writing
  // another keep-alive line.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeRelay::Base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeRelay::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  // A second call with the same method and path replaces the earlier handler.
  handlers_[{method, path}] = std::move(handler);
}

// The empty method acts as a wildcard, consulted only after the exact-method entry.
void FakeRelay::Handle(const std::string& path, Handler handler) { Handle("", path, std::move(handler)); }

void FakeRelay::HandleAll(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<RelayRequest> FakeRelay::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RelayRequest> FakeRelay::RequestsTo(const std::string& path) const {
  std::vector<RelayRequest> out;
  // Requests() returns a copy taken under the lock, so its elements may be moved out.
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

size_t FakeRelay::Connections() const {
  std::set<int> ports;
  // Counts distinct client ports; requests from ports 50001, 50001 and 50002 give 2.
  for (const auto& r : Requests()) ports.insert(r.clientPort);
  return ports.size();
}

void FakeRelay::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeRelay::Dispatch(const httplib::Request& req, httplib::Response& res) {
  RelayRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  // The path is the target cut at the first '?': "/v1/inbox?x=1" gives "/v1/inbox"; with no '?',
  // find returns npos and the whole target is kept.
  rec.path = req.target.substr(0, req.target.find('?'));
  rec.headers = req.headers;
  rec.body = req.body;
  rec.clientPort = req.remote_port;

  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, and also for requests later answered 404.
    requests_.push_back(rec);
    if (auto it = handlers_.find({rec.method, rec.path}); it != handlers_.end()) {
      // The handler is copied so it runs outside the lock; a handler can then call Handle or
      // Requests without deadlock, and replacing it mid-run does not destroy the running copy.
      handler = it->second;
    } else if (auto any = handlers_.find({"", rec.path}); any != handlers_.end()) {
      handler = any->second;
    } else {
      handler = fallback_;
    }
  }
  // Empty when no path matched and HandleAll was never called.
  if (!handler) {
    res.status = 404;
    res.set_content("no handler\n", "text/plain");
    return;
  }
  handler(req, res);
}

FakeRelay::Handler FakeRelay::Status(int status, std::string body, std::string contentType) {
  // body and contentType are captured by value; an empty body leaves the response without content.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, contentType);
  };
}

FakeRelay::Handler FakeRelay::Json(int status, std::string body) {
  return Status(status, std::move(body), "application/json");
}

FakeRelay::Handler FakeRelay::StreamThenClose(std::string text) {
  return [text](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // The provider writes all of text in its first call and ends the chunked body at once.
    res.set_chunked_content_provider("text/event-stream", [text](size_t, httplib::DataSink& sink) {
      if (!text.empty()) sink.write(text.data(), text.size());
      sink.done();
      return true;
    });
  };
}

FakeRelay::Handler FakeRelay::StreamThenHold(std::string text) {
  return [this, text](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // The flag lives in shared storage because the provider is copied and called again for each
    // chunk; it makes only the first call send text.
    auto sent = std::make_shared<bool>(false);
    res.set_chunked_content_provider("text/event-stream", [this, text, sent](size_t, httplib::DataSink& sink) {
      if (!*sent) {
        *sent = true;
        // Returning false ends the response, so a failed first write closes the stream.
        return text.empty() || sink.write(text.data(), text.size());
      }
      // Reads Stopping() through the captured this, so the handler must not outlive its relay.
      if (Stopping()) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // A write to a client that went away fails, which ends this answer.
      static constexpr char kPing[] = ": keep-alive\n";
      return sink.write(kPing, sizeof(kPing) - 1);
    });
  };
}

}  // namespace sv
