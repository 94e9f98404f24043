/*
 * Decodes and encodes the Task transfer record as JSON. ParseTask reads the first JSON value of
 * the text, and TaskFromJson then fills the five text members through Text and the two counts
 * through Integer. Each helper leaves the field's default when its member is absent or null, and
 * the first member of the wrong type ends decoding with that error. TaskToJson writes all seven
 * members back with their keys in alphabetical order, using ordered_json so that order is kept.
 */
#include "base/task.h"

#include <sstream>

namespace sv {
namespace {

Result<void> Text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error::format("json: {} is not a string", key);
  out = it->get<std::string>();
  return Ok();
}

Result<void> Integer(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    // is_number_integer is true for signed and unsigned values alike, so an unsigned value above
    // INT64_MAX, such as 9223372036854775808, would wrap if read as int64 and is refused here;
    // negative values such as -1 pass through unchanged.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Error::format("json: {} is out of range", key);
    }
    out = it->get<int64_t>();
    return Ok();
  }
  // A number written with a fraction or exponent is refused even when whole: 3.0 is not an integer
  // to the parser.
  return Error::format("json: {} is not a whole number", key);
}

}  // namespace

Result<Task> TaskFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Error("json: task is not an object");
  Task t;
  // The members are checked in this order, so with two bad members the error names the earlier
  // one, e.g. taskId before name.
  for (auto [key, field] : {std::pair{"taskId", &t.taskId}, {"nonce", &t.nonce}, {"sha256", &t.sha256},
                            {"from", &t.from}, {"name", &t.name}}) {
    if (auto r = Text(j, key, *field); !r) return r.error();
  }
  if (auto r = Integer(j, "chunks", t.chunks); !r) return r.error();
  if (auto r = Integer(j, "bytes", t.bytes); !r) return r.error();
  return t;
}

Result<nlohmann::json> ParseFirstJsonValue(std::string_view text) {
  // A stream read stops after the first complete value, so trailing bytes are ignored.
  std::istringstream in{std::string(text)};
  nlohmann::json j;
  // Malformed or empty text makes the read throw; the catch turns that into an Error.
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return j;
}

Result<Task> ParseTask(std::string_view text) {
  auto j = ParseFirstJsonValue(text);
  if (!j) return j.error();
  return TaskFromJson(*j);
}

nlohmann::ordered_json TaskToJson(const Task& t) {
  nlohmann::ordered_json j;
  j["bytes"] = t.bytes;
  j["chunks"] = t.chunks;
  j["from"] = t.from;
  j["name"] = t.name;
  j["nonce"] = t.nonce;
  j["sha256"] = t.sha256;
  j["taskId"] = t.taskId;
  return j;
}

}  // namespace sv
