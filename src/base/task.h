// Task: one transfer, as the relay's inbox and event stream and the LAN
// registration carry it in JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace sv {

struct Task {
  std::string taskId;
  int64_t chunks = 0;  // number of chunks, indexed from 0; checked by whoever uses it
  int64_t bytes = 0;   // the plain file's size: carried, never checked
  std::string nonce;   // base64 salt of the task key
  std::string sha256;  // lower-case hex digest of the whole plain file
  std::string from;    // the sender's device id
  std::string name;    // the file name the sender proposes

  bool operator==(const Task&) const = default;
};

// Decodes a Task from a JSON value. Missing members keep their empty values, unknown
// members are ignored, and a member of the wrong JSON type (or a number that is not
// a whole number within int64) is an error. Never throws.
Result<Task> TaskFromJson(const nlohmann::json& j);

// Decodes the first JSON value of text; what follows it is ignored. Never throws.
Result<nlohmann::json> ParseFirstJsonValue(std::string_view text);

// Decodes the first JSON value of text as a Task.
Result<Task> ParseTask(std::string_view text);

// The seven members in alphabetical order (what a relay or phone would send).
nlohmann::ordered_json TaskToJson(const Task& t);

}  // namespace sv
