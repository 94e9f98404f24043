// Real proxy servers on loopback, for tests of requests sent through a proxy.
//
// LocalProxy runs one proxy program as a child process on 127.0.0.1 at a free port,
// for the object's lifetime:
//   kHttp    tinyproxy: forwards http requests (adding a "Via" header naming
//            tinyproxy) and tunnels with CONNECT; it writes a log of every request.
//   kSocks5  microsocks: a SOCKS5 proxy; its log line per client names the address
//            it connected to ("connected to 127.0.0.1:PORT").
// The proxies only accept clients from 127.0.0.1. The constructor returns once the
// proxy accepts connections and throws std::runtime_error when it cannot start;
// Installed() tells beforehand whether the program is there (tests skip without it).
// The destructor stops the child (by its own pid) and removes its temporary folder.
//
// Example:
//   LocalProxy proxy(LocalProxy::kHttp);
//   setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
//   ... a request through the system proxy ...
//   EXPECT_NE(proxy.Log().find("GET http://127.0.0.1"), std::string::npos);
#pragma once

#include <sys/types.h>

#include <string>

namespace sv {

class LocalProxy {
 public:
  enum Kind { kHttp, kSocks5 };

  static bool Installed(Kind kind);

  explicit LocalProxy(Kind kind);
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "socks5://127.0.0.1:PORT".
  std::string Url() const;
  // What the proxy logged so far.
  std::string Log() const;

 private:
  void Stop();

  Kind kind_;
  std::string dir_;
  std::string logFile_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();

}  // namespace sv
