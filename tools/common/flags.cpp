/*
 * Parses development-tool arguments against a fixed list of flag specs into a name-to-value map
 * and a list of positional arguments. Parse has to run before Given, Get and Int see any values;
 * Get falls back to the spec's default when a flag was not given, Int validates on top of Get, and
 * Describe renders the specs for the usage text.
 */
#include "common/flags.h"

#include <charconv>

namespace sv::devtools {

Flags::Flags(std::vector<FlagSpec> specs) : specs_(std::move(specs)) {}

// Linear search; if two specs share a name, the first wins.
const FlagSpec* Flags::Find(std::string_view name) const {
  for (const auto& s : specs_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Result<void> Flags::Parse(std::span<char* const> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      for (++i; i < args.size(); ++i) positional_.emplace_back(args[i]);
      break;
    }
    // A lone "-" and anything not starting with a dash are positional.
    if (arg.size() < 2 || arg[0] != '-') {
      positional_.emplace_back(arg);
      continue;
    }
    // One or two leading dashes are stripped; "---x" leaves "-x", which no spec matches.
    auto name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Help is matched before any "=" is split off.
    if (name == "h" || name == "help") {
      help_ = true;
      continue;
    }
    std::string_view value;
    bool inline_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    if (Find(name) == nullptr) return Error::format("flag provided but not defined: -{}", name);
    if (!inline_value) {
      // The next argument is taken as the value even if it begins with a dash, so "-n -5" gives
      // "-5".
      if (i + 1 >= args.size()) return Error::format("flag needs an argument: -{}", name);
      value = args[++i];
    }
    // A repeated flag keeps its last value.
    values_[std::string(name)] = std::string(value);
  }
  return Ok();
}

bool Flags::Given(std::string_view name) const { return values_.find(name) != values_.end(); }

std::string Flags::Get(std::string_view name) const {
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  const auto* spec = Find(name);
  return spec ? spec->fallback : std::string();
}

Result<int64_t> Flags::Int(std::string_view name, int64_t min, int64_t max) const {
  auto text = Get(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars rejects a leading "+" or space; "12x" and out-of-range numbers fail too; "0x10"
  // stops at the "x" and is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return Error::format("invalid value \"{}\" for flag -{}", text, name);
  }
  return v;
}

std::string Flags::Describe() const {
  std::string out;
  for (const auto& s : specs_) {
    // Each entry is the flag and its value name, then a tab-indented help line.
    out += fmt::format("  -{} {}\n    \t{}", s.name, s.valueName, s.help);
    if (!s.fallback.empty()) out += fmt::format(" (default {})", s.fallback);
    out += '\n';
  }
  return out;
}

}  // namespace sv::devtools
