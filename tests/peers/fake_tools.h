// Stand-in command-line tools for tests of code that runs programs found on PATH.
//
// A FakeTools object makes a private temporary folder and, for its lifetime, puts it
// on the process's PATH: first (ToolPath::kFirst, real tools stay reachable behind
// it) or alone (ToolPath::kOnly, so every tool not added is missing). The old PATH
// comes back and the folder is removed when the object goes.
//
// Add(name, out, status) installs an executable `name` there. When run, it
//   1. records the call: tool name, its process id and each argument (argv[1..]),
//      one line each — an argument holding a newline reads back as two;
//   2. writes `out` to standard output, byte for byte;
//   3. exits with `status`.
// AddByFirstArg does the same with a reply chosen by the first argument, for tools
// whose subcommands should answer differently ("launchctl unload" failing while
// "launchctl load" works, "scutil --proxy" beside "scutil --get ComputerName").
// Calls are numbered as they begin recording, across all tools of one object, so
// Calls() gives the order of tools run one after another. A record shows up whole or
// not at all: tests poll for calls of children nobody waits for with WaitForCalls.
// The stand-ins are /bin/sh scripts with their own PATH, so they run under kOnly too.
//
// Example:
//   FakeTools tools;
//   tools.Add("scutil", "  My Mac \n");
//   ... code under test runs {"scutil", "--get", "ComputerName"} ...
//   auto calls = tools.Calls();   // calls[0].tool == "scutil", calls[0].args == {...}
//
// Not thread-safe; PATH is process-wide, so use one object at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace sv {

struct ToolCall {
  std::string tool;
  pid_t pid = 0;
  std::vector<std::string> args;  // without argv[0]
};

struct ToolReply {
  std::string out;  // written to standard output
  int status = 0;   // exit status
};

enum class ToolPath { kFirst, kOnly };

class FakeTools {
 public:
  explicit FakeTools(ToolPath mode = ToolPath::kFirst);
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Installs or replaces the tool `name` (no '/' or quote in it).
  void Add(const std::string& name, const std::string& out = "", int status = 0);
  // Installs or replaces `name` answering replies[argv[1]], or `otherwise` for a first
  // argument not in the map (or none). Keys may hold anything but a single quote.
  void AddByFirstArg(const std::string& name, const std::map<std::string, ToolReply>& replies,
                     const ToolReply& otherwise = {});
  // Takes the tool away again, so running it fails to start.
  void Remove(const std::string& name);

  // The folder on PATH holding the tools.
  const std::string& dir() const { return dir_; }

  // Every completed call so far, in the order they began.
  std::vector<ToolCall> Calls() const;
  // Polls until at least `count` calls completed or `limit` passed; returns Calls().
  std::vector<ToolCall> WaitForCalls(size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::string dir_;
  std::string oldPath_;
  bool hadPath_ = false;
};

}  // namespace sv
