/*
 * Tests the child-process helpers and the macOS and freedesktop desktop backends, mostly against
 * fake command-line tools. Going by these tests, a FakeTools object adds tools that print given
 * output, exit with a given status and record each call's tool, arguments and pid, which the tests
 * read back with Calls or WaitForCalls. Helpers provide a temporary folder removed on destruction,
 * an environment variable restored at scope end, file reading and listing, permission lookup and a
 * poll that waits for a pid to be reaped. The tests check recorded tool calls, written autostart
 * files and their modes, host names, notifications and how the executable's absolute path is
 * derived.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop/child.h"
#include "desktop/desktop.h"
#include "desktop/support.h"
#include "peers/fake_tools.h"

namespace sv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only access.
  // Failure throws, so no test runs with an unusable path.
  TempDir() {
    std::string pattern = fs::temp_directory_path().string() + "/sv-desk-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  // Errors from the recursive removal go into ec and are dropped, so the destructor never throws.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  // Saves any previous value before changing it so the destructor can restore it. Only the name
  // pointer is kept, so name must outlive the object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it was unset when the object was made.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns only the permission bits, including setuid, setgid and sticky. A path that cannot be
// stat'ed reads as mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The buffer is one byte larger than the length passed and zero-filled, so the result stays
// terminated even if the name is truncated.
std::string systemHostName() {
  char buf[257] = {};
  ::gethostname(buf, 256);
  return buf;
}

// Names are sorted so that ElementsAre can compare them in a fixed order. A folder that cannot be
// opened gives an empty list instead of throwing, because the error goes into ec.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// True once /proc no longer knows pid, i.e. its parent reaped it; false if it is still
// there (running, or a zombie nobody waits for) after a generous bound.
bool reapedEventually(pid_t pid) {
  // Polls every 10 ms until the stat file disappears or 20 seconds pass.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists(stat)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Success maps to the empty string, so test cases can write "no error" as "".
std::string errorOf(const Result<void>& r) { return r.ok() ? "" : r.error().message(); }

// ---------------------------------------------------------------------------------
// Child processes

TEST(Child, RunsFixedArgvAndReportsHowTheChildEnded) {
  // Each case runs through both RunAndRead and RunAndWait, and both must report the same text. A
  // non-zero exit gives "exit status N", a kill gives "signal: killed", a missing program gives
  // the exec not-found message, and an empty argv gives "exec: no command".
  FakeTools tools;
  tools.Add("tool-ok", "hello\nworld\n");
  tools.Add("tool-fails", "partial", 3);

  struct Case {
    std::vector<std::string> argv;
    std::string out;  // of RunAndRead, when no error
    std::string error;
  };
  const Case cases[] = {
      {{"tool-ok"}, "hello\nworld\n", ""},
      {{"tool-fails"}, "", "exit status 3"},
      {{"sv-no-such-tool"}, "", "exec: \"sv-no-such-tool\": executable file not found in $PATH"},
      {{"sh", "-c", "kill -KILL $$"}, "", "signal: killed"},
      // stderr is not part of the output, and stdin is empty rather than the caller's
      {{"sh", "-c", "echo out; echo err >&2"}, "out\n", ""},
      {{"cat"}, "", ""},
      {{}, "", "exec: no command"},
  };
  for (const auto& c : cases) {
    // Labels each case by its last argument, because several cases share the same first argument,
    // sh.
    std::string label = c.argv.empty() ? "(empty)" : c.argv.back();
    auto read = RunAndRead(c.argv);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << label << ": " << read.error().message();
      EXPECT_EQ(*read, c.out) << label;
    } else {
      ASSERT_FALSE(read.ok()) << label;
      EXPECT_EQ(read.error().message(), c.error) << label;
    }
    EXPECT_EQ(errorOf(RunAndWait(c.argv)), c.error) << label;
  }
}

// Spaces, $HOME, *, quotes with a semicolon, an empty string and an option-like -e must all reach
// the tool unchanged. This shows the argv is passed to the child without any shell.
TEST(Child, PassesArgumentsVerbatim) {
  FakeTools tools;
  tools.Add("echo-args");
  const std::vector<std::string> argv = {"echo-args", "a b", "$HOME", "*", "'; rm -rf x", "", "-e"};
  ASSERT_TRUE(RunAndRead(argv).ok());
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// 300000 bytes is more than a default Linux pipe buffer holds, so RunAndRead must drain output
// while the child runs. Waiting for the child to exit first would block.
TEST(Child, ReadsOutputLargerThanAPipeHolds) {
  auto out = RunAndRead({"head", "-c", "300000", "/dev/zero"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->size(), 300000u);
}

TEST(Child, DoesNotPassOnOtherDescriptors) {
  // A socket made without close-on-exec, as a listener of some library might be.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // F_DUPFD returns the lowest free descriptor at or above 100 and does not set close-on-exec, so
  // the copy would be inherited. The original is closed, leaving only the easily spotted high copy
  // open.
  int high = ::fcntl(sock, F_DUPFD, 100);
  ::close(sock);
  ASSERT_GE(high, 100);

  // ls lists /proc/self/fd of its own process, so the output is the set of descriptors the child
  // actually holds.
  auto listing = RunAndRead({"ls", "/proc/self/fd"});
  ::close(high);
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  std::istringstream lines(*listing);
  for (std::string fd; std::getline(lines, fd);) EXPECT_NE(fd, std::to_string(high));
}

// Eight detached children are started from separate threads, plus one that cannot exec. Each
// recorded pid must vanish from /proc, which means something waits for every child no matter which
// thread started it.
TEST(Child, DetachedChildrenAreReapedFromAnyThread) {
  FakeTools tools;
  tools.Add("quick");
  constexpr int kStarts = 8;
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i) {
    starters.emplace_back([i] { StartDetached({"quick", std::to_string(i)}); });
  }
  for (auto& t : starters) t.join();
  StartDetached({"sv-no-such-tool"});  // ignored

  // Collects the eight calls. The child that cannot exec adds none, so the count stays eight.
  auto calls = tools.WaitForCalls(kStarts);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kStarts));
  std::vector<std::string> seen;
  for (const auto& call : calls) {
    ASSERT_EQ(call.args.size(), 1u);
    seen.push_back(call.args[0]);
    EXPECT_TRUE(reapedEventually(call.pid)) << "pid " << call.pid << " left behind";
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_THAT(seen, ElementsAre("0", "1", "2", "3", "4", "5", "6", "7"));
}

// ---------------------------------------------------------------------------------
// Both backends

using Factory = std::function<std::unique_ptr<Desktop>(DesktopOptions)>;

// The mac backend must open URLs with open and the freedesktop one with xdg-open. On non-Apple
// builds, the platform factory must choose xdg-open as well.
TEST(Desktop, OpenBrowserStartsTheSystemOpener) {
  struct Case {
    const char* name;
    Factory make;
    const char* tool;
  };
  const Case cases[] = {
      {"mac", NewMacDesktop, "open"},
      {"freedesktop", NewFreedesktop, "xdg-open"},
#if !defined(__APPLE__)
      {"platform", NewPlatformDesktop, "xdg-open"},
#endif
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.Add(c.tool);
    c.make({})->openBrowser("http://127.0.0.1:17645");
    auto calls = tools.WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].tool, c.tool) << c.name;
    EXPECT_THAT(calls[0].args, ElementsAre("http://127.0.0.1:17645")) << c.name;
  }
  // A missing opener is not the caller's problem.
  FakeTools none(ToolPath::kOnly);
  // No opener was added to these fakes, so both calls must simply return. Nothing is asserted
  // beyond their returning.
  NewMacDesktop({})->openBrowser("http://127.0.0.1:17645");
  NewFreedesktop({})->openBrowser("http://127.0.0.1:17645");
}

// For both backends, each bad executable path must fail enableAutostart before anything is written
// under the home folder and before any tool is called.
TEST(Desktop, AutostartRefusesPathsItCannotWrite) {
  struct Case {
    DesktopOptions options;
    std::string error;
  };
  // The fields are executable path, path error and home. An error recorded when the path was found
  // is returned as is. Otherwise an empty path, a relative path, control characters and invalid
  // UTF-8 are each refused with their own message.
  const Case cases[] = {
      {{"", "", ""}, "cannot find executable path"},
      {{"bin/receiver", "getwd: no such file or directory", ""}, "getwd: no such file or directory"},
      {{"bin/receiver", "", ""}, "executable path bin/receiver is not absolute"},
      {{"/opt/evil\n<string>/bin/sh</string>/receiver", "", ""}, "executable path holds a control character"},
      {{"/opt/tab\there/receiver", "", ""}, "executable path holds a control character"},
      {{"/opt/\xff\xfe/receiver", "", ""}, "executable path is not valid UTF-8"},
  };
  for (const Factory& make : {Factory(NewMacDesktop), Factory(NewFreedesktop)}) {
    for (const auto& c : cases) {
      TempDir home;
      // Clears XDG_CONFIG_HOME so the freedesktop backend targets the temporary home, which must
      // stay empty.
      ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
      FakeTools tools;
      tools.Add("launchctl");
      DesktopOptions options = c.options;
      options.home = home.path();
      EXPECT_EQ(errorOf(make(options)->enableAutostart()), c.error) << c.options.executablePath;
      EXPECT_THAT(filesIn(home.path()), IsEmpty());
      EXPECT_THAT(tools.Calls(), IsEmpty());
    }
  }
}

// ---------------------------------------------------------------------------------
// macOS backend

TEST(MacDesktop, HostNameIsTheTrimmedComputerNameOrTheSystemOne) {
  // scutil's output is trimmed of surrounding whitespace. Blank output, a non-zero exit or a
  // missing scutil all fall back to the gethostname value, and hostName succeeds in every one of
  // these cases.
  struct Case {
    const char* out;
    int status;
    bool installed;
    std::string want;
  };
  const Case cases[] = {
      {"  My Mac \n", 0, true, "My Mac"},
      {"Ana's MacBook\n", 0, true, "Ana's MacBook"},
      {" \t\n", 0, true, systemHostName()},
      {"", 0, true, systemHostName()},
      {"My Mac\n", 1, true, systemHostName()},
      {"", 0, false, systemHostName()},
  };
  for (const auto& c : cases) {
    FakeTools tools(ToolPath::kOnly);
    if (c.installed) tools.Add("scutil", c.out, c.status);
    auto name = NewMacDesktop({})->hostName();
    ASSERT_TRUE(name.ok()) << name.error().message();
    EXPECT_EQ(*name, c.want) << c.out;
    if (c.installed) {
      auto calls = tools.Calls();
      ASSERT_EQ(calls.size(), 1u);
      // The query must be exactly "scutil --get ComputerName", made once.
      EXPECT_THAT(calls[0].args, ElementsAre("--get", "ComputerName"));
    }
  }
}

// Only the last path component is shown, and a trailing slash is ignored. Quotes and backslashes
// in both title and name are escaped in one pass. For example, a\"b becomes a\\\"b, whereas
// escaping quotes first and then doubling backslashes would give a\\\\"b.
TEST(MacDesktop, NotifyEscapesQuotesAndBackslashesInOnePass) {
  struct Case {
    std::string title;
    std::string path;
    std::string script;
  };
  const Case cases[] = {
      {"File received", "/Users/ana/Documents/Scanned/scan.pdf",
       R"(display notification "scan.pdf" with title "File received")"},
      {"File received", R"(/Users/ana/Scanned/say "hi".pdf)",
       R"(display notification "say \"hi\".pdf" with title "File received")"},
      {"File received", R"(/Users/ana/Scanned/a\b.pdf)",
       R"(display notification "a\\b.pdf" with title "File received")"},
      {"File received", R"(/Users/ana/Scanned/a\"b.pdf)",
       R"(display notification "a\\\"b.pdf" with title "File received")"},
      {R"(Got "it" \o/)", "scan.pdf", R"(display notification "scan.pdf" with title "Got \"it\" \\o/")"},
      {"File received", "/Users/ana/Scanned/folder/", R"(display notification "folder" with title "File received")"},
  };
  FakeTools tools;
  tools.Add("osascript");
  auto desktop = NewMacDesktop({});
  // Calls accumulate across cases, so once i + 1 calls are recorded, case i's call is at index i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    desktop->notify(cases[i].title, cases[i].path);
    auto calls = tools.WaitForCalls(i + 1);
    ASSERT_EQ(calls.size(), i + 1) << cases[i].path;
    EXPECT_THAT(calls[i].args, ElementsAre("-e", cases[i].script)) << cases[i].path;
  }
}

// Gives each test its own temporary home and its own fake tools. The LaunchAgents folder and the
// plist are built from that home.
class MacAutostart : public ::testing::Test {
 protected:
  std::string agents() const { return home_.path() + "/Library/LaunchAgents"; }
  std::string plist() const { return agents() + "/com.sarvonel.receiver.plist"; }
  // Options are the executable path, no path error, and the temporary home.
  DesktopOptions options(std::string executable) const { return {std::move(executable), "", home_.path()}; }

  TempDir home_;
  FakeTools tools_;
};

// Runs enableAutostart twice. Each round must produce exactly the expected text with mode 0644 and
// leave no other file, such as a temporary one, in the folder. launchctl must be called with
// unload then load in every round.
TEST_F(MacAutostart, WritesTheAgentAndReloadsItEachTime) {
  tools_.Add("launchctl");
  // Whatever an earlier install left there, longer than the new text, is replaced whole.
  fs::create_directories(agents());
  std::ofstream(plist()) << std::string(4000, 'x');

  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key><string>com.sarvonel.receiver</string>\n"
      "\t<key>ProgramArguments</key><array><string>/Applications/Sarvonel/sarvonel-receiver</string></array>\n"
      "\t<key>RunAtLoad</key><true/>\n"
      "\t<key>KeepAlive</key><false/>\n"
      "\t<key>ProcessType</key><string>Background</string>\n"
      "</dict>\n"
      "</plist>\n";

  auto desktop = NewMacDesktop(options("/Applications/Sarvonel/sarvonel-receiver"));
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(desktop->enableAutostart().ok()) << round;
    EXPECT_EQ(readFile(plist()), want) << round;
    EXPECT_EQ(modeOf(plist()), 0644u) << round;
    EXPECT_THAT(filesIn(agents()), ElementsAre("com.sarvonel.receiver.plist")) << round;
  }
  std::vector<std::vector<std::string>> seen;
  for (const auto& call : tools_.Calls()) {
    EXPECT_EQ(call.tool, "launchctl");
    seen.push_back(call.args);
  }
  // Expected launchctl sequence: unload, then load, once per round.
  const std::vector<std::string> unload = {"unload", plist()}, load = {"load", plist()};
  EXPECT_THAT(seen, ElementsAre(unload, load, unload, load));
}

// The characters &, < and > in the path must be escaped so that a real property-list parser reads
// the path back exactly. python3's plistlib loads the file and prints it as sorted JSON for
// comparison.
TEST_F(MacAutostart, PathWithMarkupCharactersGivesAWellFormedPropertyList) {
  tools_.Add("launchctl");
  const std::string executable = "/Applications/R&D <beta> > tools/sarvonel-receiver";
  ASSERT_TRUE(NewMacDesktop(options(executable))->enableAutostart().ok());

  auto parsed = RunAndRead({"python3", "-c",
                            "import json, plistlib, sys\n"
                            "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb')), sort_keys=True))",
                            plist()});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed,
            "{\"KeepAlive\": false, \"Label\": \"com.sarvonel.receiver\", \"ProcessType\": \"Background\", "
            "\"ProgramArguments\": [\"" +
                executable + "\"], \"RunAtLoad\": true}\n");
}

// The unload status never matters; only a failing load's exit status becomes the error. Once the
// fake launchctl is removed, the not-found message is checked only when no real launchctl is in
// /bin or /usr/bin, because a real one could be found instead.
TEST_F(MacAutostart, OnlyTheLoadStepDecides) {
  struct Case {
    int unloadStatus;
    int loadStatus;
    std::string error;
  };
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, ""},
      {0, 5, "exit status 5"},
      {3, 1, "exit status 1"},
  };
  for (const auto& c : cases) {
    // Re-adds the fake for each case, replying with the unload or the load status depending on the
    // first argument.
    tools_.AddByFirstArg("launchctl", {{"unload", {"", c.unloadStatus}}, {"load", {"", c.loadStatus}}});
    EXPECT_EQ(errorOf(NewMacDesktop(options("/opt/receiver"))->enableAutostart()), c.error)
        << c.unloadStatus << "/" << c.loadStatus;
  }
  tools_.Remove("launchctl");
  std::string error = errorOf(NewMacDesktop(options("/opt/receiver"))->enableAutostart());
  if (::access("/bin/launchctl", X_OK) != 0 && ::access("/usr/bin/launchctl", X_OK) != 0) {
    EXPECT_EQ(error, "exec: \"launchctl\": executable file not found in $PATH");
  }
}

// The options leave home empty, so the backend must take the home folder from $HOME.
TEST_F(MacAutostart, FindsTheHomeFolderThroughHome) {
  tools_.Add("launchctl");
  ScopedEnv env("HOME", home_.path());
  ASSERT_TRUE(NewMacDesktop({"/opt/receiver", "", ""})->enableAutostart().ok());
  EXPECT_TRUE(fs::exists(plist()));
}

// A regular file named Library blocks folder creation. The error names that path, and launchctl
// must not run.
TEST_F(MacAutostart, FailsWhenTheFolderCannotBeMade) {
  tools_.Add("launchctl");
  std::ofstream(home_.path() + "/Library") << "a file, not a folder";
  std::string error = errorOf(NewMacDesktop(options("/opt/receiver"))->enableAutostart());
  EXPECT_EQ(error, "mkdir " + home_.path() + "/Library: not a directory");
  EXPECT_THAT(tools_.Calls(), IsEmpty());
}

// ---------------------------------------------------------------------------------
// freedesktop backend

TEST(Freedesktop, HostNameIsTheSystemOne) {
  // The freedesktop backend must not call scutil even when one is available. It returns the system
  // host name.
  FakeTools tools(ToolPath::kOnly);
  tools.Add("scutil", "Not This\n");
  auto name = NewFreedesktop({})->hostName();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, systemHostName());
  EXPECT_THAT(tools.Calls(), IsEmpty());
}

// The message is the file's last path component, passed as its own argument after "--". A name
// starting with "-" is therefore not read as an option, and quotes, backslashes and $ arrive
// literally.
TEST(Freedesktop, NotifyNamesTheFileAndEndsTheOptions) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {R"(/home/ana/Scanned/say "hi" \ $x.pdf)", R"(say "hi" \ $x.pdf)"},
      {"/home/ana/Scanned/-u critical.pdf", "-u critical.pdf"},
  };
  FakeTools tools;
  tools.Add("notify-send");
  auto desktop = NewFreedesktop({});
  for (size_t i = 0; i < std::size(cases); ++i) {
    desktop->notify("File received", cases[i].path);
    auto calls = tools.WaitForCalls(i + 1);
    ASSERT_EQ(calls.size(), i + 1) << cases[i].path;
    EXPECT_THAT(calls[i].args, ElementsAre("--", "File received", cases[i].message));
  }
}

// Gives each test a temporary home with XDG_CONFIG_HOME unset, so the entry lands in
// home/.config/autostart. Members are built in declaration order and the variable is restored
// before the folder is removed.
class FreedesktopAutostart : public ::testing::Test {
 protected:
  std::string entry() const { return home_.path() + "/.config/autostart/com.sarvonel.receiver.desktop"; }
  DesktopOptions options(std::string executable) const { return {std::move(executable), "", home_.path()}; }

  TempDir home_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
};

// An older 4000-byte entry must be fully replaced in both rounds. The file must have mode 0644 and
// be the only file in the autostart folder.
TEST_F(FreedesktopAutostart, WritesTheEntryWhole) {
  fs::create_directories(home_.path() + "/.config/autostart");
  std::ofstream(entry()) << std::string(4000, 'x');
  auto desktop = NewFreedesktop(options("/opt/sarvonel/sarvonel-receiver"));
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(desktop->enableAutostart().ok());
    EXPECT_EQ(readFile(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Sarvonel Receiver\n"
              "Exec=\"/opt/sarvonel/sarvonel-receiver\"\n"
              "X-GNOME-Autostart-enabled=true\n"
              "Terminal=false\n"
              "NoDisplay=true\n")
        << round;
    EXPECT_EQ(modeOf(entry()), 0644u);
    EXPECT_THAT(filesIn(home_.path() + "/.config/autostart"), ElementsAre("com.sarvonel.receiver.desktop"));
  }
}

TEST_F(FreedesktopAutostart, QuotesTheExecutableForExecAndForTheKeyFile) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/home/ana/My Apps/receiver", R"("/home/ana/My Apps/receiver")"},
      {R"(/opt/say "hi"/receiver)", R"("/opt/say \\"hi\\"/receiver")"},
      {"/opt/$HOME/receiver", R"("/opt/\\$HOME/receiver")"},
      {"/opt/100%/receiver", R"("/opt/100%%/receiver")"},
      {R"(/opt/back\slash/receiver)", R"("/opt/back\\\\slash/receiver")"},
      {"/opt/tick`s/receiver", R"("/opt/tick\\`s/receiver")"},
      {"/opt/it's ~ & (x); *?#|<>/receiver", R"("/opt/it's ~ & (x); *?#|<>/receiver")"},
      {R"(/opt/a b"c$d%e/receiver)", R"("/opt/a b\\"c\\$d%%e/receiver")"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(NewFreedesktop(options(c.path))->enableAutostart().ok()) << c.path;
    std::istringstream lines(readFile(entry()));
    std::string exec;
    for (std::string line; std::getline(lines, line);) {
      // Keeps the text after "Exec=" from the last such line.
      if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    }
    EXPECT_EQ(exec, c.exec) << c.path;
  }
}

// GLib's own reader runs the entry: the quoted path must lead back to the program.
// (Not with "%": GLib checks that the program exists before it expands "%%".)
TEST_F(FreedesktopAutostart, GLibLaunchesTheQuotedProgram) {
  FakeTools tools;
  // Skips the test when no gio command is on PATH.
  if (RunAndWait({"sh", "-c", "command -v gio"}).ok() == false) GTEST_SKIP() << "no gio";
  tools.Add("receiver");
  // The folder name mixes quotes, $HOME, backticks and backslashes, each of which must survive
  // GLib's unquoting of the Exec line.
  const std::string folder = home_.path() + R"(/My "odd" $HOME `x` \"apps\)";
  fs::create_directories(folder);
  // Copies the fake receiver into the odd folder. Its run from there should still be recorded and
  // counted by WaitForCalls.
  fs::copy_file(tools.dir() + "/bin/receiver", folder + "/receiver");
  fs::permissions(folder + "/receiver", fs::perms::owner_all);

  ASSERT_TRUE(NewFreedesktop(options(folder + "/receiver"))->enableAutostart().ok());
  auto launched = RunAndRead({"gio", "launch", entry()});
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  EXPECT_EQ(tools.WaitForCalls(1).size(), 1u);
}

// XDG_CONFIG_HOME is used only when it holds an absolute path. Unset, empty or relative values
// fall back to $HOME/.config. The autostart folder must have no group or other permission bits.
TEST_F(FreedesktopAutostart, UsesAnAbsoluteConfigHomeOnly) {
  TempDir other;
  struct Case {
    std::optional<std::string> xdg;
    std::string folder;
  };
  const Case cases[] = {
      {std::nullopt, home_.path() + "/.config/autostart"},
      {"", home_.path() + "/.config/autostart"},
      {"relative/config", home_.path() + "/.config/autostart"},
      {other.path() + "/cfg", other.path() + "/cfg/autostart"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    ScopedEnv home("HOME", fresh.path());
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    std::string folder = c.folder;
    // The expected folders were written relative to the fixture's home. This rebases them onto the
    // case's fresh HOME.
    if (folder.rfind(home_.path(), 0) == 0) folder = fresh.path() + folder.substr(home_.path().size());
    ASSERT_TRUE(NewFreedesktop({"/opt/receiver", "", ""})->enableAutostart().ok()) << c.folder;
    EXPECT_THAT(filesIn(folder), ElementsAre("com.sarvonel.receiver.desktop")) << c.folder;
    EXPECT_EQ(modeOf(folder) & 0077, 0u) << c.folder;
  }
}

// ---------------------------------------------------------------------------------
// The executable's path

TEST(ExecutablePath, RelativeReportsAreJoinedToTheStartFolder) {
  // A relative reported path is joined to the working folder with a single slash. A leading "./"
  // is dropped, while "../" and inner "./" stay as written. A working-folder error matters only
  // for a relative path, an empty report stays empty without an error, and home is never filled
  // in.
  struct Case {
    std::string reported;
    Result<std::string> cwd;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/usr/local/bin/sv", std::string("/home/ana"), "/usr/local/bin/sv", ""},
      {"./bin/sv", std::string("/home/ana"), "/home/ana/bin/sv", ""},
      {"bin/sv", std::string("/home/ana/"), "/home/ana/bin/sv", ""},
      {"./sv", std::string("/"), "/sv", ""},
      {"../tools/./sv", std::string("/home/ana"), "/home/ana/../tools/./sv", ""},
      {"/usr/local/bin/sv", Error("getwd: gone"), "/usr/local/bin/sv", ""},
      {"bin/sv", Error("getwd: gone"), "bin/sv", "getwd: gone"},
      {"", std::string("/home/ana"), "", ""},
  };
  for (const auto& c : cases) {
    auto o = desktop::executableOptions(c.reported, c.cwd);
    EXPECT_EQ(o.executablePath, c.path) << c.reported;
    EXPECT_EQ(o.executablePathError, c.error) << c.reported;
    EXPECT_EQ(o.home, "");
  }
}

// The result must have no error, be absolute, carry the test binary's name and refer to the same
// file as /proc/self/exe.
TEST(ExecutablePath, CurrentIsThisTestProgram) {
  auto o = CurrentDesktopOptions("desktop_test");
  EXPECT_EQ(o.executablePathError, "");
  ASSERT_FALSE(o.executablePath.empty());
  EXPECT_EQ(o.executablePath[0], '/');
  EXPECT_EQ(fs::path(o.executablePath).filename(), "desktop_test");
  EXPECT_TRUE(fs::equivalent(o.executablePath, "/proc/self/exe"));
}

}  // namespace
}  // namespace sv
