/*
 * Checks configuration loading, parsing, saving and ConfigStore against real files in a fresh
 * temporary folder. LoadConfig creates the file with a new identity on a first run and otherwise
 * parses it; ParseConfig lays the JSON over defaults with strict types; SaveConfig writes the
 * whole record through a ".tmp" file beside the target. The tests pin exact file text, permission
 * bits, what error messages contain and leave out, that failed loads and saves leave existing
 * files alone, concurrent updates through the store, and the platform folder rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "config/keys.h"

namespace sv {
namespace {

namespace fs = std::filesystem;

// Binary mode returns the bytes exactly as stored, so byte-for-byte comparisons of file text hold.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Only the permission bits (including setuid, setgid and sticky) are kept, so modes compare
// exactly with 0600 or 0700; a failed stat fails the test.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, giving each test its own root.
    char tmpl[] = "/tmp/sv-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The file sits two folders below the root that do not exist yet, so a first run has to create
    // both.
    path_ = (root_ / "a" / "Sarvonel" / "config.json").string();
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored on the root first so that permission changes made by a test
    // cannot block cleanup.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  std::string path_;
};

TEST_F(ConfigFile, FirstRunCreatesPrivateFileWithFreshIdentity) {
  auto cfg = LoadConfig(path_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->relay, kDefaultRelay);
  EXPECT_EQ(cfg->saveDir, defaultSaveDir());
  // The identity is stored as text of 60 (public) and 64 (private) characters, and both must parse
  // back as keys.
  EXPECT_EQ(cfg->identity.pub.size(), 60u);
  EXPECT_EQ(cfg->identity.priv.size(), 64u);
  EXPECT_TRUE(parsePub(cfg->identity.pub).ok());
  EXPECT_TRUE(parsePriv(cfg->identity.priv).ok());
  EXPECT_FALSE(cfg->Paired());

  // The file is private to the owner and both created folders are 0700; no temporary file is left
  // behind.
  EXPECT_EQ(ModeOf(path_), 0600);
  EXPECT_EQ(ModeOf(root_ / "a" / "Sarvonel"), 0700);
  EXPECT_EQ(ModeOf(root_ / "a"), 0700);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  // Exact text: two-space indentation, keys in the order relay, identity, deviceId, peer, saveDir,
  // a null peer and no trailing newline.
  std::string expected = "{\n"
                         "  \"relay\": \"" + std::string(kDefaultRelay) + "\",\n"
                         "  \"identity\": {\n"
                         "    \"pub\": \"" + cfg->identity.pub + "\",\n"
                         "    \"priv\": \"" + cfg->identity.priv + "\"\n"
                         "  },\n"
                         "  \"deviceId\": \"\",\n"
                         "  \"peer\": null,\n"
                         "  \"saveDir\": \"" + defaultSaveDir() + "\"\n"
                         "}";
  EXPECT_EQ(ReadAll(path_), expected);

  // A second load only reads: the identity is not regenerated and the file stays byte for byte the
  // same.
  auto again = LoadConfig(path_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *cfg);
  EXPECT_EQ(ReadAll(path_), expected);
}

TEST_F(ConfigFile, FirstRunReportsAFolderThatCannotBeMade) {
  fs::create_directories(root_ / "a");
  // A regular file where the folder belongs makes the folder creation fail, and the error names
  // that folder.
  WriteAll(root_ / "a" / "Sarvonel", "a file where the folder belongs");
  auto cfg = LoadConfig(path_);
  ASSERT_FALSE(cfg.ok());
  EXPECT_NE(cfg.error().message().find("Sarvonel"), std::string::npos) << cfg.error().message();
}

TEST_F(ConfigFile, ParsesOverDefaults) {
  const std::string pub(60, 'A'), priv(64, 'B');
  struct Case {
    const char* name;
    std::string text;
    Config want;
  };
  Config defaults;
  defaults.relay = kDefaultRelay;
  defaults.saveDir = defaultSaveDir();
  // Copies the defaults and applies one change, so each case states only how it differs.
  auto with = [&](auto change) {
    Config c = defaults;
    change(c);
    return c;
  };
  // Absent and null keys keep the defaults, an absent or empty identity stays empty, unknown keys
  // are ignored at any level, and a peer without "lan" gets an empty list.
  std::vector<Case> cases = {
      {"empty object", "{}", defaults},
      {"missing identity stays empty", R"({"relay":"https://r.example","deviceId":"d1"})",
       with([](Config& c) { c.relay = "https://r.example"; c.deviceId = "d1"; })},
      {"empty identity stays empty", R"({"identity":{}})", defaults},
      {"null values keep defaults", R"({"relay":null,"identity":null,"peer":null,"saveDir":null})", defaults},
      {"unknown keys ignored", R"({"color":"blue","identity":{"pub":")" + pub + R"(","priv":")" + priv +
                                   R"(","extra":[1]},"saveDir":"/s"})",
       with([&](Config& c) { c.identity = {pub, priv}; c.saveDir = "/s"; })},
      {"peer without lan", R"({"deviceId":"d","peer":{"deviceId":"p","pub":"k","deviceName":"Phone"}})",
       with([](Config& c) { c.deviceId = "d"; c.peer = Peer{"p", "k", "Phone", {}}; })},
      {"peer with lan", R"({"peer":{"deviceId":"p","lan":["10.0.0.2:1","192.168.1.4:2"]}})",
       with([](Config& c) { c.peer = Peer{"p", "", "", {"10.0.0.2:1", "192.168.1.4:2"}}; })},
  };
  for (const auto& tc : cases) {
    auto got = ParseConfig(tc.text);
    ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
}

TEST_F(ConfigFile, BadFilesAreErrorsAndStayUntouched) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each file must be rejected with a message starting "json: " and stay byte for byte unchanged,
  // so LoadConfig never overwrites a file it cannot parse; the last case is a string holding an
  // invalid UTF-8 byte.
  std::vector<Case> cases = {
      {"not json", "{\"relay\": "},
      {"trailing garbage", "{} x"},
      {"empty file", ""},
      {"not an object", "[]"},
      {"relay a number", R"({"relay": 7})"},
      {"identity a string", R"({"identity": "k"})"},
      {"pub a number", R"({"identity": {"pub": 1}})"},
      {"peer a list", R"({"peer": []})"},
      {"lan a string", R"({"peer": {"lan": "10.0.0.2"}})"},
      {"lan of numbers", R"({"peer": {"lan": [1]}})"},
      {"saveDir a bool", R"({"saveDir": true})"},
      {"invalid utf-8", "{\"relay\": \"\xff\"}"},
  };
  fs::create_directories(fs::path(path_).parent_path());
  for (const auto& tc : cases) {
    WriteAll(path_, tc.text);
    auto got = LoadConfig(path_);
    ASSERT_FALSE(got.ok()) << tc.name;
    // rfind with position 0 only matches at the start, so this checks a prefix.
    EXPECT_EQ(got.error().message().rfind("json: ", 0), 0u) << tc.name << ": " << got.error().message();
    EXPECT_EQ(ReadAll(path_), tc.text) << tc.name;
  }
}

TEST_F(ConfigFile, SyntaxErrorDoesNotQuoteTheFile) {
  const std::string priv = "MC4CAQAwBQYDK2VuBCIEIEUu4wMjV+0Yb44C3U1bS24JdkqoICTxs7zkqm2s4DPq";
  auto got = ParseConfig("{\n  \"identity\": {\"priv\": \"" + priv + "\x01\"}}");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().find(priv.substr(0, 10)), std::string::npos) << got.error().message();
  EXPECT_NE(got.error().message().find("line 2"), std::string::npos) << got.error().message();
}

TEST_F(ConfigFile, UnreadableFileIsAnErrorNotAFirstRun) {
  // A folder in the file's place: unreadable even for root.
  fs::create_directories(path_);
  auto got = LoadConfig(path_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  // Root reads regardless of permission bits, so the permission case is skipped for it.
  if (geteuid() == 0) return;  // root reads through file permissions
  fs::remove(path_);
  const std::string text = R"({"deviceId":"keep"})";
  WriteAll(path_, text);
  // With no permission bits the open fails, the message carries "permission denied", and the
  // contents are checked after read access is restored.
  fs::permissions(path_, fs::perms::none);
  got = LoadConfig(path_);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("permission denied"), std::string::npos) << got.error().message();
  fs::permissions(path_, fs::perms::owner_read);
  EXPECT_EQ(ReadAll(path_), text);
}

TEST_F(ConfigFile, SaveWritesWholeRecordAtomically) {
  Config c;
  c.relay = "https://relay.example";
  c.identity = {"pub", "priv"};
  c.deviceId = "dev-1";
  // The device name holds a non-ASCII character and a lone 0xFF byte, which is not valid UTF-8;
  // the lan list is empty.
  c.peer = Peer{"phone-1", "ppub", "Ana’s phone \xff", {}};
  c.saveDir = "/home/u/Scans";

  // A temporary file left by an earlier crash, with loose permissions, is replaced.
  fs::create_directories(fs::path(path_).parent_path());
  // A stale temporary file with mode 0644 must not pass its contents or its mode on to the saved
  // file.
  WriteAll(path_ + ".tmp", "stale half-written {");
  fs::permissions(path_ + ".tmp", fs::perms(0644));

  ASSERT_TRUE(SaveConfig(c, path_).ok());
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(ModeOf(path_), 0600);
  const std::string text = ReadAll(path_);
  // An empty lan list is left out of the file, and the text ends without a newline.
  EXPECT_EQ(text.find("\"lan\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // Invalid UTF-8 from outside is stored replaced, and the file stays loadable.
  auto back = LoadConfig(path_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The invalid byte comes back as U+FFFD (bytes EF BF BD); every other field round-trips
  // unchanged.
  EXPECT_EQ(back->peer->deviceName, "Ana’s phone \xEF\xBF\xBD");
  Config expected = c;
  expected.peer->deviceName = back->peer->deviceName;
  EXPECT_EQ(*back, expected);

  // A non-empty lan list is written and read back.
  c.peer->lan = {"192.168.1.9:17646"};
  ASSERT_TRUE(SaveConfig(c, path_).ok());
  auto withLan = LoadConfig(path_);
  ASSERT_TRUE(withLan.ok());
  EXPECT_EQ(withLan->peer->lan, c.peer->lan);
}

TEST_F(ConfigFile, FailedSaveKeepsPreviousFile) {
  Config c;
  c.deviceId = "first";
  ASSERT_TRUE(SaveConfig(c, path_).ok());
  const std::string before = ReadAll(path_);
  // The temporary path is taken by a folder, so the write fails before the rename.
  fs::create_directories(path_ + ".tmp");
  c.deviceId = "second";
  auto r = SaveConfig(c, path_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(".tmp"), std::string::npos) << r.error().message();
  EXPECT_EQ(ReadAll(path_), before);
}

TEST(Paired, NeedsBothPeerAndDeviceId) {
  struct Case {
    bool peer;
    const char* deviceId;
    bool want;
  };
  // All four combinations: only a peer together with a non-empty device id counts as paired.
  for (auto tc : {Case{true, "d1", true}, Case{true, "", false}, Case{false, "d1", false}, Case{false, "", false}}) {
    Config c;
    c.deviceId = tc.deviceId;
    if (tc.peer) c.peer = Peer{"p", "k", "n", {}};
    EXPECT_EQ(c.Paired(), tc.want) << tc.peer << " '" << tc.deviceId << "'";
  }
}

TEST_F(ConfigFile, StoreSavesEveryConcurrentUpdate) {
  Config initial;
  // The peer is present so that each update can append to its lan list.
  initial.peer = Peer{};
  ConfigStore store(path_, initial);
  ASSERT_TRUE(store.Save().ok());

  constexpr int kThreads = 4, kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  // The reader parses the file in a loop; any read that does not parse counts, so every save must
  // replace the file whole.
  std::thread reader([&] {
    while (!done) {
      if (!ParseConfig(ReadAll(path_)).ok()) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each writer appends distinct entries; 4 threads times 25 updates give 100 in all.
        auto r = store.Update([&](Config& c) { c.peer->lan.push_back(std::to_string(t) + "-" + std::to_string(i)); });
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(badReads, 0);

  auto saved = LoadConfig(path_);
  ASSERT_TRUE(saved.ok());
  // The saved file matches the store's in-memory copy after the last update.
  EXPECT_EQ(*saved->peer, *store.Get()->peer);
  std::set<std::string> seen(saved->peer->lan.begin(), saved->peer->lan.end());
  // 100 distinct entries must survive; an update lost between concurrent writers would make the
  // set smaller.
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
}

// Sets a variable, or unsets it when value is null, and restores the earlier value or absence on
// destruction; it keeps the name pointer, so the name must outlive the object.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigPath, FollowsThePlatformFolders) {
  EnvOverride home("HOME", "/home/ana");
  // The default save folder is HOME followed by "/Documents/Scanned".
  EXPECT_EQ(defaultSaveDir(), "/home/ana/Documents/Scanned");
#if defined(__APPLE__)
  EXPECT_EQ(configPath(), "/home/ana/Library/Application Support/Sarvonel/config.json");
#else
  struct Case {
    const char* xdg;
    const char* want;
  };
  // XDG_CONFIG_HOME is used only when it is an absolute path; unset, empty and relative values all
  // fall back to HOME followed by "/.config".
  for (auto tc : {Case{"/xdg/conf", "/xdg/conf/Sarvonel/config.json"},
                  Case{nullptr, "/home/ana/.config/Sarvonel/config.json"},
                  Case{"", "/home/ana/.config/Sarvonel/config.json"},
                  Case{"relative/conf", "/home/ana/.config/Sarvonel/config.json"}}) {
    // Scoped to the iteration, so each case restores the variable before the next one sets it.
    EnvOverride xdg("XDG_CONFIG_HOME", tc.xdg);
    EXPECT_EQ(configPath(), tc.want) << (tc.xdg ? tc.xdg : "(unset)");
  }
#endif
}

}  // namespace
}  // namespace sv
