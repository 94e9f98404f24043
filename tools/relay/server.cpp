/*
 * Turns HTTP requests into RelayState calls and their results back into HTTP answers. Every route
 * is registered through Route, which logs requests outside /dev/ for /dev/requests and then runs
 * the handler. Each handler reads the query or JSON body, calls one RelayState method, and answers
 * a Refusal as plain text with its status or a value as one JSON line. Chunk downloads and event
 * streams answer through content providers, so their bytes are written after the handler returns.
 * Bind must come before Serve, which blocks on the listener. Stop marks the state stopped before
 * closing the listener, so streams and stalled downloads let go of their workers.
 */
#include "relay/server.h"

#include <charconv>

#include "base/log.h"

namespace sv::devrelay {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Req = httplib::Request;
using Res = httplib::Response;

constexpr size_t kMaxBody = 64u << 20;  // well above any chunk a phone seals
// The most bytes StreamBytes hands the sink in one provider call, so a large chunk goes out over
// several calls.
constexpr size_t kWriteBlock = 64u << 10;
// Once every worker is held, new connections wait in the pool's queue until one is freed.
constexpr size_t kWorkers = 64;  // event streams and stalled requests each hold one

void Text(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  // Every plain-text answer ends with a line feed, including errors built from a Refusal.
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

template <typename J>
void Json(httplib::Response& res, int status, const J& j) {
  res.status = status;
  // Compact output with replace as the error handler: a string that is not valid UTF-8 is written
  // with replacement characters instead of throwing. Such a string can come from a recorded binary
  // body in /dev/requests.
  res.set_content(j.dump(-1, ' ', false, J::error_handler_t::replace) + "\n", "application/json");
}

void Refuse(httplib::Response& res, const Refusal& r) { Text(res, r.status, r.message); }

// The request's JSON object; answers 400 and gives nothing when the body is not one.
std::optional<json> BodyObject(const httplib::Request& req, httplib::Response& res) {
  // Parsing without exceptions yields a discarded value on malformed input. Valid JSON that is not
  // an object, such as an array or a number, is refused the same way.
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Text(res, 400, "bad json");
    return std::nullopt;
  }
  return j;
}

std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and a non-string value both give an empty string, so the emptiness checks in
  // RelayState catch both.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> Index(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Accepts only a whole, non-negative decimal. "12" gives 12. "-3" parses but fails v < 0. "12a"
  // stops at 'a', so end falls short. "+5" and "" fail to parse. A value past int64 range fails
  // with an error code.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// The device id a receiver names in its query; answers 400 when absent.
std::optional<std::string> DeviceParam(const httplib::Request& req, httplib::Response& res) {
  // An absent parameter and "deviceId=" both come back empty, so both get 400.
  auto id = req.get_param_value("deviceId");
  if (id.empty()) {
    Text(res, 400, "missing deviceId");
    return std::nullopt;
  }
  return id;
}

ordered_json PartyJson(const Party& p) {
  return ordered_json{{"deviceId", p.deviceId}, {"pub", p.pub}, {"deviceName", p.deviceName}};
}

// Serves shared bytes without copying them; with cutHalf, writes the first half and then
// fails the answer, so the connection closes in the middle of the body.
void StreamBytes(httplib::Response& res, std::shared_ptr<const std::string> data, bool cutHalf) {
  size_t size = data->size();
  size_t cut = cutHalf ? size / 2 : size;
  // The advertised length is always the full size. With cutHalf on a 10-byte chunk, cut is 5: the
  // first call writes bytes 0 to 4, and the next call, at offset 5, returns false. That ends the
  // response short of its promised length.
  res.set_content_provider(size, "application/octet-stream",
                           [data = std::move(data), cut](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= cut) return false;
                             size_t n = std::min({length, kWriteBlock, cut - offset});
                             return sink.write(data->data() + offset, n);
                           });
}

}  // namespace

RelayServer::RelayServer(RelayState& state, std::chrono::milliseconds ping) : state_(state), ping_(ping) {
  svr_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  svr_.set_payload_max_length(kMaxBody);
  // Idle keep-alive connections hold a worker; a short wait lets Stop finish promptly.
  svr_.set_keep_alive_timeout(1);
  svr_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (res.get_header_value("Content-Type") == "text/event-stream") return;  // logged when opened
    Log("relay: {} {} {}", req.method, req.target, res.status);
  });
  // Answers the library makes itself (no route, body too large) get a text like ours.
  svr_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // A response that already has a body, such as a handler's Refusal text, is left as written.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    // Only answers the library makes itself reach this point with an empty body.
    Text(res, res.status, res.status == 404 ? "not found" : fmt::format("error {}", res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  Routes();
}

void RelayServer::Route(Method method, const char* pattern, Handler handler) {
  auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    // Recording happens before the handler runs, so refused and failing requests appear too. The
    // /dev/ test uses the path without its query, but the recorded target keeps the query.
    if (!req.path.starts_with("/dev/")) state_.Record(req.method, req.target, req.body);
    handler(req, res);
  };
  switch (method) {
    case Method::kGet: svr_.Get(pattern, std::move(wrapped)); break;
    case Method::kPost: svr_.Post(pattern, std::move(wrapped)); break;
    case Method::kPut: svr_.Put(pattern, std::move(wrapped)); break;
  }
}

void RelayServer::Routes() {
  // Receiver side.
  Route(Method::kGet, "/v1/health", [](const Req&, Res& res) { Text(res, 200, "ok"); });

  Route(Method::kPost, "/v1/pair/start", [this](const Req& req, Res& res) {
    auto body = BodyObject(req, res);
    if (!body) return;
    auto a = state_.PairStart(Str(*body, "pub"), Str(*body, "deviceName"));
    if (!a.ok()) return Refuse(res, a.refusal());
    Json(res, 200, ordered_json{{"deviceId", a->deviceId}, {"pairCode", a->pairCode}, {"expiresIn", a->expiresIn}});
  });

  Route(Method::kGet, "/v1/pair/status", [this](const Req& req, Res& res) {
    auto id = DeviceParam(req, res);
    if (!id) return;
    auto s = state_.PairStatus(*id);
    if (!s.ok()) return Refuse(res, s.refusal());
    // peer is JSON null until a phone has claimed this receiver's code.
    Json(res, 200, ordered_json{{"paired", s->paired}, {"peer", s->peer ? PartyJson(*s->peer) : ordered_json()}});
  });

  Route(Method::kGet, "/v1/inbox", [this](const Req& req, Res& res) {
    auto id = DeviceParam(req, res);
    if (!id) return;
    auto tasks = ordered_json::array();
    // Inbox already returns tasks oldest first, so the array keeps that order.
    for (const auto& t : state_.Inbox(*id)) tasks.push_back(TaskToJson(t));
    Json(res, 200, ordered_json{{"tasks", tasks}});
  });

  Route(Method::kGet, "/v1/events", [this](const Req& req, Res& res) { ServeEvents(req, res); });

  // Capture 1 is the task id and capture 2 the index text, and neither may contain a slash.
  // ServeChunk reads both.
  Route(Method::kGet, R"(/v1/task/([^/]+)/chunk/([^/]+))",
        [this](const Req& req, Res& res) { ServeChunk(req, res); });

  Route(Method::kPost, R"(/v1/task/([^/]+)/receipt)", [this](const Req& req, Res& res) {
    auto r = state_.Receipt(req.matches[1]);
    if (!r.ok()) return Refuse(res, r.refusal());
    Json(res, 200, json{{"ok", true}});
  });

  Route(Method::kPost, "/v1/device/lan", [this](const Req& req, Res& res) {
    auto body = BodyObject(req, res);
    if (!body) return;
    auto id = Str(*body, "deviceId");
    auto list = body->find("addresses");
    // deviceId and an addresses array are both required. An empty array is accepted and clears the
    // stored list.
    if (id.empty() || list == body->end() || !list->is_array()) return Text(res, 400, "bad lan report");
    std::vector<std::string> addresses;
    for (const auto& a : *list) {
      // One non-string element refuses the whole report, and nothing is stored.
      if (!a.is_string()) return Text(res, 400, "bad lan report");
      addresses.push_back(a.get<std::string>());
    }
    state_.ReportLAN(id, std::move(addresses));
    Json(res, 200, json{{"ok", true}});
  });

  // Phone side.
  Route(Method::kPost, "/v1/pair/claim", [this](const Req& req, Res& res) {
    auto body = BodyObject(req, res);
    if (!body) return;
    auto r = state_.Claim(Str(*body, "pairCode"),
                          Party{Str(*body, "deviceId"), Str(*body, "pub"), Str(*body, "deviceName")});
    if (!r.ok()) return Refuse(res, r.refusal());
    Json(res, 200,
         ordered_json{{"receiverDeviceId", r->deviceId}, {"receiverPub", r->pub}, {"receiverName", r->deviceName}});
  });

  Route(Method::kPost, "/v1/task", [this](const Req& req, Res& res) {
    auto body = BodyObject(req, res);
    if (!body) return;
    // A missing "task" key and a task TaskFromJson rejects both get the same 400 "bad task",
    // before RelayState sees anything.
    auto task = body->contains("task") ? TaskFromJson((*body)["task"]) : Result<Task>(Error("no task"));
    if (!task) return Text(res, 400, "bad task");
    auto r = state_.CreateTask(Str(*body, "to"), *task);
    if (!r.ok()) return Refuse(res, r.refusal());
    // Answers 201 rather than 200, with the id the phone sent.
    Json(res, 201, json{{"taskId", task->taskId}});
  });

  Route(Method::kPut, R"(/v1/task/([^/]+)/upload/([^/]+))", [this](const Req& req, Res& res) {
    auto index = Index(req.matches[2]);
    // Text that is not an index is refused here. A numeric index past the task's chunk count gets
    // its 400 from Upload instead.
    if (!index) return Text(res, 400, "bad index");
    auto r = state_.Upload(req.matches[1], *index, req.body);
    if (!r.ok()) return Refuse(res, r.refusal());
    Json(res, 200, ordered_json{{"have", r->have}, {"complete", r->complete}});
  });

  Route(Method::kGet, "/v1/device/lan", [this](const Req& req, Res& res) {
    auto id = DeviceParam(req, res);
    if (!id) return;
    Json(res, 200, json{{"addresses", state_.LAN(*id)}});
  });

  // Development controls.
  Route(Method::kPost, "/dev/fault", [this](const Req& req, Res& res) {
    auto body = BodyObject(req, res);
    if (!body) return;
    static const std::map<std::string, FaultKind> kinds{
        {"drop", FaultKind::kDrop}, {"500", FaultKind::kServerError}, {"stall", FaultKind::kStall}};
    auto kind = kinds.find(Str(*body, "kind"));
    if (kind == kinds.end()) return Text(res, 400, "bad kind");
    std::optional<int64_t> index;
    // An absent or null index arms the fault for every chunk of the task.
    if (auto it = body->find("index"); it != body->end() && !it->is_null()) {
      if (!it->is_number_integer() || it->get<int64_t>() < 0) return Text(res, 400, "bad index");
      index = it->get<int64_t>();
    }
    // Defaults to one download. Zero and negative counts pass this check but are refused by
    // ArmFault.
    int times = 1;
    if (auto it = body->find("times"); it != body->end()) {
      if (!it->is_number_integer()) return Text(res, 400, "bad times");
      times = it->get<int>();
    }
    auto r = state_.ArmFault(Str(*body, "taskId"), index, kind->second, times);
    if (!r.ok()) return Refuse(res, r.refusal());
    Json(res, 200, json{{"ok", true}});
  });

  Route(Method::kPost, "/dev/announce", [this](const Req& req, Res& res) {
    auto body = BodyObject(req, res);
    if (!body) return;
    auto r = state_.Announce(Str(*body, "taskId"));
    if (!r.ok()) return Refuse(res, r.refusal());
    // The number of open streams that received the event. It is 0 when the receiver has none open.
    Json(res, 200, json{{"streams", r.value()}});
  });

  Route(Method::kPost, "/dev/fail-pair-start", [this](const Req& req, Res& res) {
    auto body = BodyObject(req, res);
    if (!body) return;
    auto it = body->find("times");
    // Zero is accepted and cancels any failures still pending.
    if (it == body->end() || !it->is_number_integer() || it->get<int64_t>() < 0) {
      return Text(res, 400, "bad times");
    }
    state_.FailPairStarts(it->get<int>());
    Json(res, 200, json{{"ok", true}});
  });

  Route(Method::kGet, "/dev/requests", [this](const Req& req, Res& res) {
    uint64_t since = 0;
    if (req.has_param("since")) {
      // Only log entries whose seq is greater than since are listed, so a client can pass the last
      // seq it saw.
      auto v = Index(req.get_param_value("since"));
      if (!v) return Text(res, 400, "bad since");
      since = static_cast<uint64_t>(*v);
    }
    Json(res, 200, state_.Requests(since));
  });

  Route(Method::kGet, "/dev/streams", [this](const Req&, Res& res) { Json(res, 200, state_.Streams()); });
  Route(Method::kGet, "/dev/tasks", [this](const Req&, Res& res) { Json(res, 200, state_.Tasks()); });
}

void RelayServer::ServeChunk(const httplib::Request& req, httplib::Response& res) {
  auto index = Index(req.matches[2]);
  if (!index) return Text(res, 400, "bad index");
  // Chunk uses up one count of a matching fault even when this download is refused later, so each
  // fault applies to one download per count.
  auto r = state_.Chunk(req.matches[1], *index);
  if (!r.ok()) return Refuse(res, r.refusal());
  if (!r->fault) return StreamBytes(res, r->data, false);
  switch (*r->fault) {
    case FaultKind::kDrop: return StreamBytes(res, r->data, true);
    case FaultKind::kServerError: return Text(res, 500, "injected fault");
    case FaultKind::kStall:
      // Holds this worker with no answer until Stop wakes every waiter. The 503 is written only
      // while the relay is shutting down.
      state_.WaitForStop();
      return Text(res, 503, "stopping");
  }
}

void RelayServer::ServeEvents(const httplib::Request& req, httplib::Response& res) {
  auto id = DeviceParam(req, res);
  if (!id) return;
  struct Feed {
    std::shared_ptr<EventStream> stream;
    bool greeted = false;
  };
  // Only the provider holds the Feed, and only the Feed holds the stream. When the connection ends
  // and the provider is released, the EventStream destructor unregisters it from the state.
  auto feed = std::make_shared<Feed>(Feed{state_.Subscribe(*id)});
  // Logged here because the logger skips event-stream answers, which only finish at disconnect or
  // stop.
  Log("relay: {} {} 200", req.method, req.target);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream", [this, feed](size_t, httplib::DataSink& sink) {
    // A first comment right away, so the client sees the stream open before any event.
    std::string text = ": ok\n\n";
    if (feed->greeted) {
      // Waits up to ping_ for queued event text. The wait is cut short by a new event or by Stop.
      switch (feed->stream->Next(ping_, &text)) {
        case EventStream::Wake::kEvent: break;
        case EventStream::Wake::kIdle: text = ": ping\n\n"; break;
        // done() ends the chunked body cleanly, so a stop closes each stream with a proper end.
        case EventStream::Wake::kStopped: sink.done(); return true;
      }
    }
    feed->greeted = true;
    // A failed write means the client has gone, and returning false ends the provider.
    return sink.write(text.data(), text.size());
  });
}

Result<int> RelayServer::Bind(const devtools::HostPort& at) {
  if (at.port == 0) {
    // The library picks the port and returns it, or a non-positive value on failure.
    int port = svr_.bind_to_any_port(at.host);
    if (port <= 0) return Error::format("listen {}: cannot bind", at.Display());
    return port;
  }
  if (!svr_.bind_to_port(at.host, at.port)) return Error::format("listen {}: cannot bind", at.Display());
  return at.port;
}

Result<void> RelayServer::Serve() {
  // The listener also returns false after Stop, so a false return counts as an error only when the
  // state was not stopped.
  if (!svr_.listen_after_bind() && !state_.Stopped()) return Error("listener failed");
  return Ok();
}

void RelayServer::Stop() {
  // The state goes first so workers blocked in EventStream::Next or WaitForStop wake and return.
  // Otherwise they would keep holding pool threads while the server shuts down.
  state_.Stop();
  svr_.stop();
}

}  // namespace sv::devrelay
