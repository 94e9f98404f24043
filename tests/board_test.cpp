/*
 * Checks the status board: what each setter changes in the stored state, and the published copy
 * that Published builds by adding the save folder and join address from a configuration. A table
 * of step sequences runs each on a fresh board and compares both copies. Separate tests pin the
 * join-address joining, the JSON key order and the loopback addresses.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "ui/board.h"

namespace sv {
namespace {

// Only the relay base and save folder are set, since those are the configuration fields the
// published copy is checked against.
Config WithRelay(std::string relay, std::string saveDir = "/srv/scans") {
  Config c;
  c.relay = std::move(relay);
  c.saveDir = std::move(saveDir);
  return c;
}

TEST(Board, SettersChangeOnlyTheirFields) {
  struct Case {
    std::string name;
    std::function<void(UI&)> steps;
    BoardState want;  // the published copy, relay "https://r.test/", save folder "/srv/scans"
  };
  // Every expected state starts with the save folder that Published copies from cfg, so each case
  // lists only the fields its steps change.
  auto state = [](auto&& f) {
    BoardState s;
    s.saveDir = "/srv/scans";
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"fresh", [](UI&) {}, state([](BoardState&) {})},
      {"code on offer", [](UI& u) { u.SetPairCode("K7M2QX9P"); },
       state([](BoardState& s) {
         s.pairCode = "K7M2QX9P";
         s.joinUrl = "https://r.test/K7M2QX9P";
       })},
      {"expired keeps the code and its address",
       [](UI& u) {
         u.SetPairCode("C1");
         u.SetPairExpired();
       },
       state([](BoardState& s) {
         s.pairCode = "C1";
         // Expiry keeps both the code and its address; only the expired flag changes.
         s.expired = true;
         s.joinUrl = "https://r.test/C1";
       })},
      {"a new code clears expired",
       [](UI& u) {
         u.SetPairCode("C1");
         u.SetPairExpired();
         // A second code resets expired to false.
         u.SetPairCode("C2");
       },
       state([](BoardState& s) {
         s.pairCode = "C2";
         s.joinUrl = "https://r.test/C2";
       })},
      {"paired withdraws the code",
       [](UI& u) {
         u.SetPairCode("C1");
         u.SetOffline("down");
         // SetPaired clears the code and its address, but leaves the offline text as it was.
         u.SetPaired("Ana's phone");
       },
       state([](BoardState& s) {
         s.paired = true;
         s.peerName = "Ana's phone";
         s.offline = "down";
       })},
      {"landing clears the error",
       [](UI& u) {
         u.SetError("task t1 failed");
         // Landing a file clears an earlier error.
         u.SetLanded("/srv/scans/a.pdf");
       },
       state([](BoardState& s) { s.last = "/srv/scans/a.pdf"; })},
      {"an error keeps the last file",
       [](UI& u) {
         u.SetLanded("/srv/scans/a.pdf");
         // An error leaves the last landed path in place.
         u.SetError("task t2 failed");
       },
       state([](BoardState& s) {
         s.last = "/srv/scans/a.pdf";
         s.error = "task t2 failed";
       })},
      {"a new code leaves offline",
       [](UI& u) {
         u.SetOffline("down");
         u.SetPairCode("C1");
       },
       state([](BoardState& s) {
         s.offline = "down";
         s.pairCode = "C1";
         s.joinUrl = "https://r.test/C1";
       })},
      {"empty offline clears it",
       [](UI& u) {
         u.SetOffline("down");
         // An empty text clears the offline state rather than storing an empty reason.
         u.SetOffline("");
       },
       state([](BoardState&) {})},
  };
  const Config cfg = WithRelay("https://r.test/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh board per case keeps the step sequences from affecting each other.
    UI board(17645);
    c.steps(board);
    EXPECT_EQ(board.Published(cfg), c.want);
    // What is stored never carries the two published-only fields.
    BoardState stored = c.want;
    stored.saveDir.clear();
    stored.joinUrl.clear();
    EXPECT_EQ(board.Snapshot(), stored);
  }
}

TEST(Board, JoinAddressIgnoresTrailingSlashes) {
  for (const char* relay : {"https://r.test", "https://r.test/", "https://r.test///"}) {
    // Every trailing slash of the base is dropped before one slash and the code are added.
    EXPECT_EQ(JoinURL(relay, "C1"), "https://r.test/C1") << relay;
  }
}

TEST(Board, PublishedCopyFollowsTheConfiguration) {
  UI board(17645);
  board.SetPairCode("C1");
  // The configuration is read on each Published call, and a relative save folder is passed through
  // unchanged.
  EXPECT_EQ(board.Published(WithRelay("https://a.test", "/one")).saveDir, "/one");
  const BoardState s = board.Published(WithRelay("https://b.test//", "rel/two"));
  EXPECT_EQ(s.saveDir, "rel/two");
  EXPECT_EQ(s.joinUrl, "https://b.test/C1");
}

TEST(Board, JsonHasAllNineKeysInOrder) {
  // All nine keys appear in this fixed order even for an empty state, as empty strings and false.
  EXPECT_EQ(ToJson(BoardState{}).dump(),
            R"({"pairCode":"","paired":false,"peerName":"","saveDir":"","expired":false,)"
            R"("last":"","error":"","offline":"","joinUrl":""})");
}

TEST(Board, Addresses) {
  UI board(17645);
  EXPECT_EQ(board.addr(), "127.0.0.1:17645");
  EXPECT_EQ(board.URL(), "http://127.0.0.1:17645");
}

}  // namespace
}  // namespace sv
