#include "peers/fake_tools.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sv {
namespace {

namespace fs = std::filesystem;

// Writing to a temporary name and renaming means a script being replaced, or an output being read,
// is never seen half-written; chmod happens first so the tool appears with its final mode.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("fake tools: cannot write " + tmp);
  }
  ::chmod(tmp.c_str(), mode);
  fs::rename(tmp, path);
}

// Claims the next call number with an atomic mkdir, writes the record beside it and
// renames it into place, so a reader never sees half a record. The loop gives up when
// the folder is gone (the test ended while a detached child was still starting).
// Replies live in files out/<name>.<k>, k counting the cases, the last one the default.
std::string script(const std::string& dir, const std::string& name,
                   const std::map<std::string, ToolReply>& replies, const ToolReply& otherwise) {
  std::ostringstream s;
  s << "#!/bin/sh\n"
    << "PATH=/usr/bin:/bin\n"
    << "d='" << dir << "'\n"
    << "n=1\n"
    << "while ! mkdir \"$d/calls/$n\" 2>/dev/null; do\n"
    << "  [ -d \"$d/calls\" ] || exit 125\n"
    << "  n=$((n+1))\n"
    << "done\n"
    << "{ printf '%s\\n' '" << name << "' \"$$\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
    << " > \"$d/calls/$n/.record\"\n"
    << "mv \"$d/calls/$n/.record\" \"$d/calls/$n/record\"\n"
    << "case \"${1-}\" in\n";
  // k follows the map's sorted order, the same order AddByFirstArg numbers the output files in;
  // replies {"load","unload"} give load → .0, unload → .1 and the default → .2.
  size_t k = 0;
  for (const auto& [arg, reply] : replies) {
    // The key is single-quoted, so glob characters match literally; an empty key also matches a
    // call with no arguments, since ${1-} expands to nothing.
    s << "  '" << arg << "') cat \"$d/out/" << name << "." << k << "\"; exit " << reply.status << " ;;\n";
    ++k;
  }
  s << "esac\n"
    << "cat \"$d/out/" << name << "." << k << "\"\n"
    << "exit " << otherwise.status << "\n";
  return s.str();
}

}  // namespace

FakeTools::FakeTools(ToolPath mode) {
  const char* tmp = ::getenv("TMPDIR");
  // Uses TMPDIR when it is set and non-empty, otherwise /tmp.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sv-tools-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake tools: mkdtemp failed");
  dir_ = pattern;
  fs::create_directory(dir_ + "/bin");
  fs::create_directory(dir_ + "/calls");
  fs::create_directory(dir_ + "/out");

  if (const char* path = ::getenv("PATH"); path != nullptr) {
    hadPath_ = true;
    oldPath_ = path;
  }
  std::string path = dir_ + "/bin";
  // With kOnly, or with PATH unset or empty, only the tool folder is searched.
  if (mode == ToolPath::kFirst && hadPath_ && !oldPath_.empty()) path += ":" + oldPath_;
  ::setenv("PATH", path.c_str(), 1);
}

FakeTools::~FakeTools() {
  // hadPath_ tells an unset PATH from an empty one, so the exact former state comes back.
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeTools::Add(const std::string& name, const std::string& out, int status) {
  AddByFirstArg(name, {}, ToolReply{out, status});
}

void FakeTools::AddByFirstArg(const std::string& name, const std::map<std::string, ToolReply>& replies,
                              const ToolReply& otherwise) {
  // The name is put into single-quoted shell text and into file paths, so '/', a single quote and
  // a newline are refused.
  if (name.empty() || name.find_first_of("/'\n") != std::string::npos) {
    throw std::invalid_argument("fake tools: bad tool name " + name);
  }
  size_t k = 0;
  for (const auto& [arg, reply] : replies) {
    if (arg.find('\'') != std::string::npos) throw std::invalid_argument("fake tools: bad argument " + arg);
    writeFile(dir_ + "/out/" + name + "." + std::to_string(k++), reply.out, 0644);
  }
  // The default output takes the index after all replies, matching the script's final cat.
  writeFile(dir_ + "/out/" + name + "." + std::to_string(k), otherwise.out, 0644);
  // The script is written last, so every output file exists by the time it can first run.
  writeFile(dir_ + "/bin/" + name, script(dir_, name, replies, otherwise), 0755);
}

void FakeTools::Remove(const std::string& name) {
  std::error_code ec;
  fs::remove(dir_ + "/bin/" + name, ec);
}

std::vector<ToolCall> FakeTools::Calls() const {
  std::vector<ToolCall> calls;
  // Slots are created by mkdir in rising order, so the first missing number ends the list.
  for (int n = 1;; ++n) {
    const std::string slot = dir_ + "/calls/" + std::to_string(n);
    std::error_code ec;
    if (!fs::is_directory(slot, ec)) break;
    std::ifstream f(slot + "/record");
    // A slot without a record belongs to a script between its mkdir and its mv; it is skipped, not
    // treated as the end.
    if (!f) continue;  // still being written
    ToolCall call;
    std::string pid;
    if (!std::getline(f, call.tool) || !std::getline(f, pid)) continue;
    call.pid = static_cast<pid_t>(std::stol(pid));
    for (std::string arg; std::getline(f, arg);) call.args.push_back(arg);
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<ToolCall> FakeTools::WaitForCalls(size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto calls = Calls();
    // At the deadline it returns whatever was found, even fewer than count; callers check the
    // size.
    if (calls.size() >= count || std::chrono::steady_clock::now() >= deadline) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sv
