/*
 * Wraps an httplib client fixed to one loopback host and port, putting a path prefix before every
 * request. Send turns the method name into a GET, POST or PUT call and passes back any HTTP status
 * with its body, failing only on transport errors; Expect builds on Send and also turns an
 * unexpected status into an error.
 */
#include "phone/client.h"

namespace sv::phone {
namespace {

std::string Trimmed(std::string_view s, size_t limit) {
  // The limit is applied before trimming, so it counts the untrimmed bytes.
  s = s.substr(0, limit);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

Client::Client(const devtools::HostPort& at, std::string prefix) : prefix_(std::move(prefix)), http_(at.host, at.port) {
  http_.set_connection_timeout(std::chrono::seconds(5));
  http_.set_read_timeout(std::chrono::seconds(60));
  http_.set_write_timeout(std::chrono::seconds(60));
  // Keep-alive lets the client reuse one connection across calls.
  http_.set_keep_alive(true);
}

Result<Client::Answer> Client::Send(std::string_view method, const std::string& path, const httplib::Headers& headers,
                                    std::string_view body, const char* contentType) {
  auto target = prefix_ + path;
  // Bodies default to application/octet-stream; GET sends no body.
  const char* type = contentType ? contentType : "application/octet-stream";
  auto exchange = [&]() -> httplib::Result {
    if (method == "GET") return http_.Get(target, headers);
    if (method == "POST") return http_.Post(target, headers, body.data(), body.size(), type);
    return http_.Put(target, headers, body.data(), body.size(), type);
  };
  // Checked before the exchange runs, so any other method never reaches the network.
  if (method != "GET" && method != "POST" && method != "PUT") return Error::format("unsupported method {}", method);
  auto res = exchange();
  // The message names the path without the prefix.
  if (!res) return Error::format("{} {}: {}", method, path, httplib::to_string(res.error()));
  return Answer{res->status, std::move(res->body)};
}

Result<std::string> Client::Expect(int want, std::string_view method, const std::string& path,
                                   const httplib::Headers& headers, std::string_view body, const char* contentType) {
  auto a = Send(method, path, headers, body, contentType);
  if (!a) return a.error();
  // At most 512 bytes of the answer body go into the error, with surrounding white space trimmed.
  if (a->status != want) return Error::format("{} {}: {} {}", method, path, a->status, Trimmed(a->body, 512));
  return std::move(a->body);
}

}  // namespace sv::phone
