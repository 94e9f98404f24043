// The command line: -relay, -ui, -savedir, -once, in the single-dash style.
//
// "-name value" and "-name=value" (a double dash works too); a boolean flag stands
// alone or takes "=true"/"=false". Parsing stops at the first argument that is not a
// flag ("-" alone, or "--", which is consumed); the rest is ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sv {

inline constexpr int kDefaultUIPort = 17645;

struct Flags {
  std::string relay;
  int64_t ui = kDefaultUIPort;
  std::string savedir;
  bool once = false;
};

struct FlagParse {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Flags flags;
  std::string error;  // for kError, e.g. "flag provided but not defined: -x"
};

FlagParse ParseFlags(std::span<const std::string> args);

// "Usage of sarvonel-receiver:\n" and the flags sorted by name with their usage texts.
std::string Usage();

}  // namespace sv
