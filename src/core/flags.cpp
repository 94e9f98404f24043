/*
 * Turns the receiver's command-line arguments into a Flags value, or into a help or error outcome,
 * and supplies the usage text. ParseFlags walks the arguments left to right and splits each into a
 * name and an optional "=value". It answers help at once and accepts -once alone or with a
 * boolean. For -relay, -ui and -savedir it takes the value from "=" or from the next argument. The
 * first problem ends parsing through Fail. ParseInt and ParseBool check the -ui and -once values;
 * Usage is fixed text.
 */
#include "core/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

namespace sv {
namespace {

// Integers as the command line has always read them: an optional sign, then
// decimal, 0x hexadecimal, 0o or leading-0 octal, or 0b binary.
enum class IntError { kNone, kSyntax, kRange };

// On any error out is left unchanged. After an overflow the scan goes on, so a later bad digit
// still reports kSyntax rather than kRange.
IntError ParseInt(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal zero. "0x" with nothing after it empties s and fails as syntax. "017"
  // reads as octal 15.
  if (s.size() > 1 && s[0] == '0') {
    // OR-ing 0x20 lowercases an ASCII letter, so "0X1F", "0O7" and "0B1" work too.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return IntError::kSyntax;
  uint64_t value = 0;
  // A negative result may reach one past the positive maximum: "-9223372036854775808" fits,
  // "9223372036854775808" is out of range.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return IntError::kSyntax;
    if (d >= base) return IntError::kSyntax;
    // value*base+d stays within limit exactly when value <= (limit-d)/base, checked without ever
    // computing an overflowing product.
    if (value > (limit - d) / base) overflow = true;
    else value = value * base + d;
  }
  if (overflow) return IntError::kRange;
  // Unsigned 0 - value wraps, so value 2^63 with a minus sign becomes the int64 minimum.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return IntError::kNone;
}

// Only these exact spellings count; "yes" or "TrUe" give nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) if (s == f) return false;
  return std::nullopt;
}

FlagParse Fail(std::string message) {
  FlagParse p;
  p.outcome = FlagParse::Outcome::kError;
  p.error = std::move(message);
  return p;
}

}  // namespace

// Each value flag may repeat, and the last occurrence wins.
FlagParse ParseFlags(std::span<const std::string> args) {
  FlagParse result;
  Flags& f = result.flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      ++dashes;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    // Rejects three or more dashes and an empty name such as "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    // Splits at the first '=', so "-relay=a=b" gives "a=b", and "-ui=" gives an empty value that
    // ParseInt rejects.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "h" || name == "help") {
      result.outcome = FlagParse::Outcome::kHelp;
      return result;
    }
    if (name == "once") {
      // A bare -once never consumes the next argument.
      if (!value) {
        f.once = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) return Fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      f.once = *b;
      continue;
    }
    if (name != "relay" && name != "ui" && name != "savedir") {
      return Fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // The next argument is taken even when it starts with a dash: "-relay -once" sets relay to
    // "-once".
    if (!value) {
      if (i + 1 >= args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "relay") {
      f.relay = std::string(*value);
    } else if (name == "savedir") {
      f.savedir = std::string(*value);
    } else {
      switch (ParseInt(*value, f.ui)) {
        case IntError::kNone:
          break;
        case IntError::kSyntax:
          return Fail(fmt::format("invalid value \"{}\" for flag -ui: parse error", *value));
        case IntError::kRange:
          return Fail(fmt::format("invalid value \"{}\" for flag -ui: value out of range", *value));
      }
    }
  }
  return result;
}

std::string Usage() {
  return "Usage of sarvonel-receiver:\n"
         "  -once\n"
         "    \t收一个任务就退出，用于测试\n"
         "  -relay string\n"
         "    \trelay base url\n"
         "  -savedir string\n"
         "    \t覆盖保存目录，测试用\n"
         "  -ui int\n"
         "    \tlocal ui port, 127.0.0.1 only (default 17645)\n";
}

}  // namespace sv
