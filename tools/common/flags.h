// Command-line flags of the development tools, in the single-dash style.
//
// Every flag takes a value, written "-name value" or "-name=value" (a second leading
// dash is accepted too). Flags may stand before, between or after the positional
// arguments; "--" makes everything after it positional. "-h", "-help" and "--help"
// ask for the usage text.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sv::devtools {

struct FlagSpec {
  std::string name;       // without the dash
  std::string valueName;  // shown in the usage: "-listen ADDR"
  std::string fallback;   // the value when the flag is not given; "" for none
  std::string help;
};

class Flags {
 public:
  explicit Flags(std::vector<FlagSpec> specs);

  // Parses the arguments after the program name. Errors read
  // "flag provided but not defined: -x" and "flag needs an argument: -x".
  Result<void> Parse(std::span<char* const> args);

  bool HelpAsked() const { return help_; }
  const std::vector<std::string>& Positional() const { return positional_; }

  bool Given(std::string_view name) const;
  // The given value, or the flag's fallback.
  std::string Get(std::string_view name) const;
  // The value as a whole number within [min, max]:
  // "invalid value \"x\" for flag -name".
  Result<int64_t> Int(std::string_view name, int64_t min, int64_t max) const;

  // One entry per flag, indented, for the usage text.
  std::string Describe() const;

 private:
  const FlagSpec* Find(std::string_view name) const;

  std::vector<FlagSpec> specs_;
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

}  // namespace sv::devtools
