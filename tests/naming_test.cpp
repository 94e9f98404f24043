/*
 * Checks how received files are named and saved. safeName must turn any input into one path
 * element ending in ".pdf". uniquePath must pick the first free "name (n)" variant in a folder.
 * LandFile must create the folders and write the bytes under such a name. Each test gets a fresh
 * temporary folder, creates files with touch, and then compares names, contents, permission bits
 * and folder listings. Table cases pin exact outputs, a seeded random run checks invariants,
 * threads land one name at once, and a forked child under a file-size limit checks that a failed
 * write leaves nothing.
 */
#include "transfer/naming.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace sv {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sv-naming-XXXXXX").string();
    // mkdtemp fills in the six X's inside tmpl's own buffer and creates the folder, so tmpl must
    // be a writable string and every TempDir gets a distinct folder.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a plain "/", so expected paths are spelled the way the tests expect the code under
  // test to return them.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void touch(const std::string& path, std::string_view content = "old") {
  // The unnamed stream is flushed and closed at the end of the statement, so the file holds its
  // content before the next line runs.
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes. A missing file gives an empty string rather than an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> names;
  // Only the last path element is kept, and the set sorts it, so comparisons ignore the order of
  // directory entries.
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SafeName, Table) {
  // Two hundred letters come out as 120 letters plus ".pdf", which pins the cut of the name part
  // at 120 bytes.
  const std::string letters200(200, 'a');
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, want;
  } cases[] = {
      {"report", "report.pdf"},
      {"Report.PDF", "Report.PDF"},
      {"x.PdF", "x.PdF"},
      {"../../tmp/plan", "plan.pdf"},
      {"a:b?.pdf", "a_b_.pdf"},
      {"  .notes.  ", "notes.pdf"},
      {"...", "scan.pdf"},
      {"dir/", "dir.pdf"},
      {"dir///", "dir.pdf"},
      {"a\\b", "a_b.pdf"},
      {"", "scan.pdf"},
      {"  ", "scan.pdf"},
      {"///", "_.pdf"},
      {"/etc/passwd", "passwd.pdf"},
      {"<>:\"|?*", "_______.pdf"},
      {"a\tb\nc\x01", "a_b_c_.pdf"},
      {std::string("a\0b", 3), "a_b.pdf"},
      {"del\x7f", "del\x7f.pdf"},
      {"Größe résumé", "Größe résumé.pdf"},
      {"report.pdf..", "report.pdf"},
      {letters200, std::string(120, 'a') + ".pdf"},
      // Invalid UTF-8: every byte that is not part of a valid sequence is replaced.
      {"a\xFF" "b", "a" + fffd + "b.pdf"},
      {"\xC0\xAF", fffd + fffd + ".pdf"},                // overlong "/"
      {"\xE2\x82", fffd + fffd + ".pdf"},                // cut sequence
      {"\xED\xA0\x80", fffd + fffd + fffd + ".pdf"},     // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd + ".pdf"},  // above U+10FFFF
      {"\xF0\x9F\x93\x84", "\xF0\x9F\x93\x84.pdf"},      // U+1F4C4 stays
  };
  // Taken together, these cases expect the following. Only the last path element is kept. Reserved
  // characters and control bytes below 0x20 become "_", while 0x7F and valid non-ASCII letters
  // stay. Outer spaces and dots are trimmed, a result left empty becomes "scan.pdf", and an
  // existing ".pdf" in any letter case is kept.
  for (const auto& c : cases) {
    EXPECT_EQ(safeName(c.in), c.want) << "input: " << c.in;
  }
}

TEST(SafeName, CutCountsBytesNotCharacters) {
  const struct {
    std::string in, want;
  } cases[] = {
      // 119 letters and a two-byte letter: the cut at 120 bytes splits it.
      {std::string(119, 'a') + "\xC3\xA9", std::string(119, 'a') + "\xC3.pdf"},
      // 118 letters and ".pdf": the cut drops the tail of the extension, which comes back.
      {std::string(118, 'a') + ".pdf", std::string(118, 'a') + ".p.pdf"},
      {std::string(116, 'a') + ".pdf", std::string(116, 'a') + ".pdf"},
      // Expansion by U+FFFD counts too: 50 bad bytes become 150 bytes, cut to 120.
      {std::string(50, '\xFF'), [] {
         // The 150 bytes of U+FFFD are cut at 120, which leaves exactly 40 whole three-byte
         // sequences.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xEF\xBF\xBD";
         return s + ".pdf";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want);
}

// Whatever comes in, the name is one harmless path element ending in ".pdf".
TEST(SafeName, InvariantsHoldForArbitraryInput) {
  // The eleven-byte literal holds separators, dots, a space, a backslash, a colon, an invalid
  // byte, a two-byte letter and a control byte. The NUL is appended separately because a literal
  // would end at it.
  const std::string alphabet = std::string("/. \\a:Z\xFF\xC3\xA9\x01", 11) + std::string(1, '\0');
  // A fixed seed makes every run use the same inputs, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string in(rng() % 300, ' ');
    for (char& ch : in) ch = alphabet[rng() % alphabet.size()];
    const std::string out = safeName(in);
    ASSERT_FALSE(out.empty());
    // 124 is the 120-byte limit for the name part plus the four bytes of ".pdf".
    ASSERT_LE(out.size(), 124u);
    ASSERT_EQ(out.find('/'), std::string::npos) << in;
    ASSERT_EQ(out.find('\0'), std::string::npos) << in;
    ASSERT_NE(out, ".");
    ASSERT_NE(out, "..");
    // The tail is lowered before comparing, so a kept ".PDF" or ".PdF" also passes.
    std::string tail = out.substr(out.size() - 4);
    for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(tail, ".pdf") << in;
  }
}

TEST(UniquePath, NumbersTakenNames) {
  TempDir dir;
  EXPECT_EQ(uniquePath(dir.path(), "scan.pdf").value(), dir / "scan.pdf");

  touch(dir / "scan.pdf");
  EXPECT_EQ(uniquePath(dir.path(), "scan.pdf").value(), dir / "scan (1).pdf");
  touch(dir / "scan (1).pdf");
  EXPECT_EQ(uniquePath(dir.path(), "scan.pdf").value(), dir / "scan (2).pdf");

  touch(dir / "x.tar.pdf");
  // The number goes before the last extension only.
  EXPECT_EQ(uniquePath(dir.path(), "x.tar.pdf").value(), dir / "x.tar (1).pdf");

  touch(dir / "README");
  // A name with no dot gets the number at its end.
  EXPECT_EQ(uniquePath(dir.path(), "README").value(), dir / "README (1)");

  // A dangling symbolic link is a name in use too.
  fs::create_symlink(dir / "nowhere", dir / "link.pdf");
  EXPECT_EQ(uniquePath(dir.path(), "link.pdf").value(), dir / "link (1).pdf");
}

TEST(UniquePath, JoinsCleanly) {
  TempDir dir;
  // Extra slashes, "." and "sub/.." in the folder must not show in the returned path.
  EXPECT_EQ(uniquePath(dir.path() + "//./", "a.pdf").value(), dir / "a.pdf");
  EXPECT_EQ(uniquePath(dir.path() + "/sub/..", "a.pdf").value(), dir / "a.pdf");
}

TEST(UniquePath, FailingChecksEndTheSearch) {
  TempDir dir;
  touch(dir / "plain");
  // Every check below a regular file fails with "not a directory": never free.
  auto r = uniquePath(dir / "plain", "scan.pdf");
  ASSERT_FALSE(r.ok());
  // The message names the requested name and ends with the system's text for the failed check.
  EXPECT_EQ(r.error().message(), "no free name for scan.pdf: Not a directory");
}

class LandFileTest : public ::testing::Test {
 protected:
  // umask is process-wide; pinning it to 022 makes the expected modes 0644 for files and 0755 for
  // folders, and TearDown restores the runner's mask.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  TempDir dir_;

 private:
  mode_t oldMask_ = 0;
};

TEST_F(LandFileTest, CreatesFoldersAndFileWithTheirModes) {
  const std::string folder = dir_ / "a/b";
  // The "../" prefix also checks that LandFile passes the name through safeName.
  auto r = LandFile(folder, "../report", bytesOf("hello"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, folder + "/report.pdf");
  EXPECT_EQ(readFile(*r), "hello");
  EXPECT_EQ(fs::status(*r).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir_ / "a").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));
  // Exactly one entry means no ".part" file was left beside the result.
  EXPECT_EQ(listing(folder), std::set<std::string>{"report.pdf"});
}

TEST_F(LandFileTest, NeverReplacesAndSkipsNamesBeingWritten) {
  // The empty name below becomes "scan.pdf", which is already taken here.
  touch(dir_ / "scan.pdf", "first");
  // Another landing is writing "scan (1).pdf" right now.
  touch(dir_ / "scan (1).pdf.part", "foreign");

  auto r = LandFile(dir_.path(), "", bytesOf("second"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A "(1)" name with a ".part" file counts as taken, so the search moves on to "(2)".
  EXPECT_EQ(*r, dir_ / "scan (2).pdf");
  EXPECT_EQ(readFile(dir_ / "scan.pdf"), "first");
  EXPECT_EQ(readFile(dir_ / "scan (1).pdf.part"), "foreign");
  EXPECT_EQ(readFile(*r), "second");
  EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{"scan.pdf", "scan (1).pdf.part", "scan (2).pdf"}));
}

TEST_F(LandFileTest, EmptyDataLandsAnEmptyFile) {
  // An empty span must still create the file.
  auto r = LandFile(dir_.path(), "empty", std::span<const uint8_t>());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(fs::file_size(*r), 0u);
}

TEST_F(LandFileTest, ConcurrentLandingsOfOneNameKeepEveryFile) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 300; ++round) {
    const std::string folder = dir_ / ("r" + std::to_string(round));
    // Each slot starts as an error, so a thread that never stored its result fails the ok check.
    std::vector<Result<std::string>> results(kThreads, Error("not run"));
    std::vector<std::string> bodies(kThreads);
    {
      // jthreads join when this block ends, so all landings have finished before their results are
      // read.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // Every body is distinct, so a file overwritten by another landing shows up as wrong
        // content.
        bodies[t] = "body of landing " + std::to_string(t);
        threads.emplace_back([&, t] { results[t] = LandFile(folder, "same", bytesOf(bodies[t])); });
      }
    }
    std::set<std::string> paths;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(results[t].ok()) << results[t].error().message();
      EXPECT_EQ(readFile(*results[t]), bodies[t]);
      paths.insert(*results[t]);
    }
    // Sixteen distinct paths means no two landings were handed the same name.
    EXPECT_EQ(paths.size(), size_t(kThreads));
    EXPECT_EQ(listing(folder).size(), size_t(kThreads)) << "a .part file was left or a file replaced";
  }
}

TEST_F(LandFileTest, SaveDirFailure) {
  touch(dir_ / "plain");
  // "sub" cannot be created beneath a regular file.
  auto r = LandFile(dir_ / "plain/sub", "x", bytesOf("data"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "save dir: Not a directory");
}

// A write cut short by the file-size limit removes its ".part" file. The limit is set
// in a child process so that it cannot touch the test runner.
TEST_F(LandFileTest, FailedWriteLeavesNothing) {
  const std::string folder = dir_ / "out";
  int fds[2];
  // The child reports its outcome through this pipe, because its own EXPECTs would not reach the
  // runner.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past this 100-byte limit fails with an error instead of
    // killing the child, and 10000 bytes is far over it.
    const rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const std::string big(10000, 'x');
    auto r = LandFile(folder, "big", bytesOf(big));
    const std::string msg = r.ok() ? "landed " + *r : r.error().message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[256];
  // read reaches end of file only after every write end is closed; the parent closed its copy
  // above, so the loop ends when the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, size_t(n));
  ::close(fds[0]);
  // Reaps the child so it does not stay a zombie.
  int status = 0;
  ::waitpid(pid, &status, 0);

  EXPECT_EQ(msg, "write: File too large");
  // listing throws on a missing folder, so this also expects the folder to remain while the
  // ".part" file is gone.
  EXPECT_TRUE(listing(folder).empty());
}

}  // namespace
}  // namespace sv
