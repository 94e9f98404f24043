/*
 * A client for the relay's JSON API. Do builds each request on base_, sends it through transport_,
 * keeps or discards the body depending on the status, and turns transport failures, HTTP errors
 * and the first JSON value of the body into a Result. The typed calls then read members with
 * ReadText, ReadBool, ReadInt and ReadPeer, which accept missing or null members and refuse other
 * types. Chunk and Events call Send themselves; Events takes its transport from the route cache at
 * call time instead of transport_. NewRelay strips trailing slashes from the base.
 */
#include "relay/relay.h"

#include <fmt/format.h>

#include "relay/event_stream.h"
#include "relay/http.h"
#include "relay/route.h"

namespace sv {
namespace {

// Error answers contribute at most this much of their body to the error text.
constexpr size_t kErrorBodyLimit = 512;

using nlohmann::json;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Input that is all spaces gives an empty view; "  bad \n" gives "bad".
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Readers of answer members: a missing or null member keeps the empty value, a member
// of another JSON type is an error.
Result<void> ReadText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error::format("json: {} is not a string", key);
  out = it->get<std::string>();
  return Ok();
}

Result<void> ReadBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Error::format("json: {} is not a boolean", key);
  out = it->get<bool>();
  return Ok();
}

Result<void> ReadInt(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return Error::format("json: {} is not a whole number", key);
  }
  out = it->get<int64_t>();
  return Ok();
}

// An answer is an object; null reads as an object with no members.
Result<void> CheckObject(const json& j, const char* what) {
  if (j.is_null() || j.is_object()) return Ok();
  return Error::format("json: {} is not an object", what);
}

Result<Peer> ReadPeer(const json& j) {
  if (auto r = CheckObject(j, "peer"); !r) return r.error();
  Peer p;
  if (j.is_null()) return p;
  // The three text members are read in turn, and the first one of the wrong type ends the read.
  for (auto [key, field] : {std::pair{"deviceId", &p.deviceId}, {"pub", &p.pub}, {"deviceName", &p.deviceName}}) {
    if (auto r = ReadText(j, key, *field); !r) return r.error();
  }
  auto lan = j.find("lan");
  if (lan != j.end() && !lan->is_null()) {
    if (!lan->is_array()) return Error("json: lan is not a list");
    for (const auto& a : *lan) {
      if (!a.is_string()) return Error("json: lan holds a value that is not a string");
      p.lan.push_back(a.get<std::string>());
    }
  }
  return p;
}

std::string Dump(const nlohmann::ordered_json& body) {
  // Invalid UTF-8 (a computer name, say) is replaced rather than refused.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Relay::Relay(std::string base, std::shared_ptr<HttpTransport> transport, RouteCache& routes,
             Millis exchangeTimeout)
    : base_(std::move(base)), transport_(std::move(transport)), routes_(routes), timeout_(exchangeTimeout) {}

Result<json> Relay::Do(std::string_view method, std::string_view pathAndQuery, const nlohmann::ordered_json* body,
                       bool decodeAnswer) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(pathAndQuery);
  req.timeout = timeout_;
  if (body) {
    req.body = Dump(*body);
    req.headers.push_back("Content-Type: application/json");
  }

  std::string answer;
  BodySink discard = DiscardBody();
  BodySink sink = [&](long status, std::string_view data) {
    if (status >= 400) {
      // An error body is kept only up to kErrorBodyLimit bytes; substr clamps a count that runs
      // past the end. With 500 bytes already kept, a 100-byte piece adds 12 more, and the sink
      // then returns false and abandons the rest.
      answer.append(data.substr(0, kErrorBodyLimit - answer.size()));
      return answer.size() < kErrorBodyLimit;
    }
    if (decodeAnswer) {
      answer.append(data);
      return true;
    }
    // Answers that are not decoded go through DiscardBody. It is captured by reference, so its
    // byte count carries over from one piece to the next.
    return discard(status, data);
  };
  HttpOutcome out = transport_->Send(req, sink);
  // With status 0, Send always sets error: a sink stop means OnBody ran, and so a status was
  // recorded.
  if (out.status == 0) return *out.error;
  if (out.status >= 400) {
    // An HTTP error takes precedence over a broken-off body. The text carries the status and the
    // trimmed start of the body.
    return Error::format("{} {}: {} {}", method, pathAndQuery, out.status, TrimSpace(answer));
  }
  // When nothing is decoded, any status below 400 counts as success, even if the body was
  // abandoned or broke off.
  if (!decodeAnswer) return json();
  // A body that broke off would decode only in part, so the transport error is returned instead.
  if (out.error) return *out.error;
  return ParseFirstJsonValue(answer);
}

Result<PairStartAnswer> Relay::PairStart(std::string_view pub, std::string_view deviceName) {
  nlohmann::ordered_json body;
  body["deviceName"] = deviceName;
  body["platform"] = kPlatform;
  body["pub"] = pub;
  auto j = Do("POST", "/v1/pair/start", &body, true);
  if (!j) return j.error();
  if (auto r = CheckObject(*j, "pair start answer"); !r) return r.error();
  PairStartAnswer a;
  // A null answer leaves every field at its default.
  if (j->is_null()) return a;
  if (auto r = ReadText(*j, "deviceId", a.deviceId); !r) return r.error();
  if (auto r = ReadText(*j, "pairCode", a.pairCode); !r) return r.error();
  if (auto r = ReadInt(*j, "expiresIn", a.expiresIn); !r) return r.error();
  return a;
}

Result<PairStatusAnswer> Relay::PairStatus(std::string_view deviceId) {
  // The device id is percent-encoded so that any of its characters survive in the query.
  auto j = Do("GET", "/v1/pair/status?deviceId=" + PercentEncode(deviceId), nullptr, true);
  if (!j) return j.error();
  if (auto r = CheckObject(*j, "pair status answer"); !r) return r.error();
  PairStatusAnswer a;
  if (j->is_null()) return a;
  if (auto r = ReadBool(*j, "paired", a.paired); !r) return r.error();
  auto peer = j->find("peer");
  if (peer != j->end() && !peer->is_null()) {
    auto p = ReadPeer(*peer);
    if (!p) return p.error();
    a.peer = std::move(*p);
  }
  return a;
}

Result<std::vector<Task>> Relay::Inbox(std::string_view deviceId) {
  auto j = Do("GET", "/v1/inbox?deviceId=" + PercentEncode(deviceId), nullptr, true);
  if (!j) return j.error();
  if (auto r = CheckObject(*j, "inbox answer"); !r) return r.error();
  std::vector<Task> tasks;
  if (j->is_null()) return tasks;
  auto list = j->find("tasks");
  if (list == j->end() || list->is_null()) return tasks;
  if (!list->is_array()) return Error("json: tasks is not a list");
  for (const auto& item : *list) {
    auto t = TaskFromJson(item);
    if (!t) return t.error();
    tasks.push_back(std::move(*t));
  }
  return tasks;
}

Result<Bytes> Relay::Chunk(std::string_view taskId, int64_t index) {
  HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("{}/v1/task/{}/chunk/{}", base_, PercentEncode(taskId), index);
  req.timeout = timeout_;

  Bytes data;
  BodySink discard = DiscardBody();
  BodySink sink = [&](long status, std::string_view piece) {
    // Only a 200 body is collected; any other is discarded up to DiscardBody's limit.
    if (status != 200) return discard(status, piece);
    // Byte pointers, not char iterators, so the append is one copy, not a loop.
    const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
    data.insert(data.end(), bytes, bytes + piece.size());
    return true;
  };
  HttpOutcome out = transport_->Send(req, sink);
  if (out.status == 0) return *out.error;
  // A chunk 3 request answered with 404 gives "chunk 3: 404".
  if (out.status != 200) return Error::format("chunk {}: {}", index, out.status);
  // A 200 answer whose body broke off returns the error, so a partial chunk is never returned as
  // data.
  if (out.error) return *out.error;
  return data;
}

Result<void> Relay::Receipt(std::string_view taskId) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  // The answer body is not decoded; only the status and transport failures matter.
  auto r = Do("POST", "/v1/task/" + PercentEncode(taskId) + "/receipt", &body, false);
  if (!r) return r.error();
  return Ok();
}

Result<void> Relay::ReportLAN(std::string_view deviceId, const std::vector<std::string>& addresses) {
  nlohmann::ordered_json body;
  body["addresses"] = addresses;
  body["deviceId"] = deviceId;
  auto r = Do("POST", "/v1/device/lan", &body, false);
  if (!r) return r.error();
  return Ok();
}

Error Relay::Events(std::string_view deviceId, const EventHandler& handler, const Waiter* cancel) {
  // The route may have been chosen again since this client was built.
  std::shared_ptr<HttpTransport> transport = routes_.Transport(base_);

  HttpRequest req;
  req.method = "GET";
  req.url = base_ + "/v1/events?deviceId=" + PercentEncode(deviceId);
  req.headers.push_back("Accept: text/event-stream");
  req.cancel = cancel;  // no overall limit: the stream lives as long as the relay keeps it

  EventStreamParser parser(handler);
  std::optional<Error> parseError;
  BodySink sink = [&](long status, std::string_view data) {
    // Handlers therefore see events only from a 200 stream.
    if (status != 200) return false;  // a refusal is not read; it may never end
    if (auto r = parser.Feed(data); !r) {
      parseError = r.error();
      return false;
    }
    return true;
  };
  HttpOutcome out = transport->Send(req, sink);
  if (out.status == 0) return *out.error;
  if (out.status != 200) return Error::format("events: {}", out.status);
  // A parse error stops the sink, and Send does not report a stop as a failure, so the error has
  // to be checked here, before out.error.
  if (parseError) return *parseError;
  if (out.error) return *out.error;
  // On a clean end the last line, even without "\n", is still handled, so its event reaches the
  // handler before "EOF" comes back.
  if (auto r = parser.Finish(); !r) return r.error();
  // Events always returns an Error; "EOF" marks a stream that the relay ended cleanly.
  return Error("EOF");
}

std::shared_ptr<Relay> NewRelay(std::string_view base, RouteCache& routes, Millis exchangeTimeout) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string trimmed(base);
  // The cache's transport for the trimmed base becomes transport_ for every call except Events.
  auto transport = routes.Transport(trimmed);
  return std::make_shared<Relay>(trimmed, std::move(transport), routes, exchangeTimeout);
}

}  // namespace sv
