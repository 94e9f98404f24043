// A small HTTP client bound to one loopback endpoint, for the relay and the receiver's
// LAN server. The endpoint has already been checked to be loopback (common/loopback.h);
// nothing here resolves a name.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "common/loopback.h"

namespace sv::phone {

class Client {
 public:
  // prefix is put before every path ("" or "/something").
  Client(const devtools::HostPort& at, std::string prefix);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Answer {
    int status = 0;
    std::string body;
  };

  // One exchange. A transport failure is an error ("PUT /v1/...: connection failed");
  // any HTTP status is an answer.
  Result<Answer> Send(std::string_view method, const std::string& path, const httplib::Headers& headers,
                      std::string_view body = {}, const char* contentType = nullptr);

  // Like Send, but a status other than `want` is an error "METHOD PATH: STATUS text".
  Result<std::string> Expect(int want, std::string_view method, const std::string& path,
                             const httplib::Headers& headers, std::string_view body = {},
                             const char* contentType = nullptr);

 private:
  const std::string prefix_;
  httplib::Client http_;
};

}  // namespace sv::phone
