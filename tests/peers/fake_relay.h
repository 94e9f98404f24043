// FakeRelay: a scriptable relay for tests, served in-process by cpp-httplib on
// 127.0.0.1 at a free port, over plain HTTP or (with a certificate) HTTPS.
//
// Answers: Handle(method, path, handler) answers requests whose path equals `path`
// exactly as it came on the wire (percent-escapes not decoded, the query not part of
// it); Handle(path, handler) does so for any method. HandleAll(handler) answers every
// request no other handler takes. Without any match the answer is 404 "no handler\n".
// Handlers may be added or replaced at any time, also while requests run.
//
// Records: every request is recorded, before its handler runs, with its method, its
// target (path and query as sent), its headers, its body and the client's port. A
// keep-alive client sends many requests from one port, so Connections() (the number
// of distinct client ports seen) tells how many connections were opened.
//
// Event streams: StreamThenClose(text) answers 200 with text as a chunked body and
// ends it; StreamThenHold(text) sends text and then keeps the answer open (writing a
// ": keep-alive" comment line now and then) until the client goes away or the relay
// stops. Any handler that runs long should poll Stopping().
//
// Threads: handlers run on the server's workers, a pool of 32, so that idle keep-alive
// connections of concurrent clients don't starve new ones. Every method is
// thread-safe. The destructor turns Stopping() true, stops the server and joins it.
//
// Example:
//   FakeRelay relay;
//   relay.Handle("GET", "/v1/health", FakeRelay::Status(204));
//   relay.Handle("POST", "/v1/pair/start", FakeRelay::Json(200, R"({"pairCode":"AB12"})"));
//   ... code under test talks to relay.Base() ...
//   auto reqs = relay.Requests();   // reqs[0].target, reqs[0].Header("Content-Type"), ...
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sv {

struct RelayRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // target up to the "?"
  httplib::Headers headers;
  std::string body;
  int clientPort = 0;

  // The first value of header `name` (any case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeRelay {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  FakeRelay();
  // HTTPS with the PEM certificate (chain) and private key files.
  FakeRelay(const std::string& certFile, const std::string& keyFile);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or "https://...") without a trailing "/".
  std::string Base() const;

  void Handle(const std::string& method, const std::string& path, Handler handler);
  void Handle(const std::string& path, Handler handler);
  void HandleAll(Handler handler);

  std::vector<RelayRequest> Requests() const;
  // The recorded requests whose path is `path`.
  std::vector<RelayRequest> RequestsTo(const std::string& path) const;
  size_t Connections() const;
  void ClearRequests();

  bool Stopping() const { return stopping_; }

  // Ready-made handlers.
  static Handler Status(int status, std::string body = "", std::string contentType = "text/plain");
  static Handler Json(int status, std::string body);
  Handler StreamThenClose(std::string text);
  Handler StreamThenHold(std::string text);

 private:
  void Start();
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;  // guards everything below
  std::map<std::pair<std::string, std::string>, Handler> handlers_;  // (method or "", path)
  Handler fallback_;
  std::vector<RelayRequest> requests_;
};

}  // namespace sv
