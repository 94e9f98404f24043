// The task claim registry: the ids being received now, or landed in this run.
//
// An id enters when a path (relay intake or LAN completion) starts receiving the task
// and leaves only when that attempt fails, so one task lands at most once per run.
// `mu_` guards `ids_` and is held only for the set operation.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace sv {

class ClaimRegistry {
 public:
  // True if the id was free and is now claimed.
  bool claim(const std::string& taskId) {
    std::lock_guard lock(mu_);
    return ids_.insert(taskId).second;
  }
  void release(const std::string& taskId) {
    std::lock_guard lock(mu_);
    ids_.erase(taskId);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> ids_;
};

}  // namespace sv
