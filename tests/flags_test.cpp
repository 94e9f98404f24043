/*
 * Tests ParseFlags and Usage for the receiver's flags -relay, -ui, -savedir and -once. ParseFlags
 * returns an outcome of run, help or error, together with the parsed flags and an error text.
 * Flags take one or two dashes and a value after = or as the next word, and parsing ends at the
 * first word that is not a flag.
 */
#include <gtest/gtest.h>

#include "core/flags.h"

namespace sv {
namespace {

FlagParse Parse(std::vector<std::string> args) { return ParseFlags(args); }

TEST(Flags, AcceptsBothValueFormsAndStopsAtFirstNonFlag) {
  // Parsing stops at "rest", so the later "-ui x" is never read and cannot fail.
  auto p = Parse({"-relay", "http://127.0.0.1:9", "-ui=1234", "--savedir=/tmp/s", "-once", "rest", "-ui", "x"});
  ASSERT_EQ(p.outcome, FlagParse::Outcome::kRun) << p.error;
  EXPECT_EQ(p.flags.relay, "http://127.0.0.1:9");
  EXPECT_EQ(p.flags.ui, 1234);
  EXPECT_EQ(p.flags.savedir, "/tmp/s");
  EXPECT_TRUE(p.flags.once);

  auto defaults = Parse({});
  EXPECT_EQ(defaults.flags.ui, 17645);
  EXPECT_FALSE(defaults.flags.once);
  EXPECT_TRUE(defaults.flags.relay.empty());

  // "--" ends flag parsing and a lone "-" counts as a non-flag, so nothing after either is
  // checked.
  EXPECT_EQ(Parse({"--", "-ui", "x"}).outcome, FlagParse::Outcome::kRun);
  EXPECT_EQ(Parse({"-", "-bogus"}).outcome, FlagParse::Outcome::kRun);
  EXPECT_FALSE(Parse({"-once=false"}).flags.once);
  // Integer values accept a 0x prefix: 0x10 reads as 16.
  EXPECT_EQ(Parse({"-ui", "0x10"}).flags.ui, 16);
  // An empty value after = is accepted and leaves relay empty.
  EXPECT_EQ(Parse({"-relay="}).flags.relay, "");
}

TEST(Flags, MalformedCommandLinesAreErrors) {
  // Each malformed form gives kError with an exact message; an out-of-range integer is told apart
  // from a non-numeric one, and three dashes is a syntax error rather than an unknown flag.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-relay"}, "flag needs an argument: -relay"},
      {{"-ui"}, "flag needs an argument: -ui"},
      {{"-ui", "abc"}, "invalid value \"abc\" for flag -ui: parse error"},
      {{"-ui", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -ui: value out of range"},
      {{"-once=maybe"}, "invalid boolean value \"maybe\" for -once: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_EQ(p.outcome, FlagParse::Outcome::kError) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Flags, HelpAndUsage) {
  EXPECT_EQ(Parse({"-h"}).outcome, FlagParse::Outcome::kHelp);
  // -help is recognized after other flags, and help wins over running.
  EXPECT_EQ(Parse({"-once", "-help"}).outcome, FlagParse::Outcome::kHelp);
  // Flags are listed alphabetically, valued flags with their type name, and -ui with its default
  // of 17645.
  EXPECT_EQ(Usage(),
            "Usage of sarvonel-receiver:\n"
            "  -once\n    \t收一个任务就退出，用于测试\n"
            "  -relay string\n    \trelay base url\n"
            "  -savedir string\n    \t覆盖保存目录，测试用\n"
            "  -ui int\n    \tlocal ui port, 127.0.0.1 only (default 17645)\n");
}

}  // namespace
}  // namespace sv
