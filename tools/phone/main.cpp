// sarvonel-phone: plays the phone app against a development relay and a receiver, all
// on loopback addresses. See tools/README.md for the whole picture.
//
//   sarvonel-phone pair CODE -relay URL [-name NAME]
//   sarvonel-phone send FILE... -relay URL [-chunk-size BYTES] [-name NAME]
//   sarvonel-phone send FILE... -lan HOST:PORT [-chunk-size BYTES] [-name NAME]
//                               [-stop-after N] [-task-id ID]
//   sarvonel-phone lan-addresses -relay URL
//
// Every command takes -state FILE (default ./phone-state.json). Task ids go to standard
// output, one line per file; errors are one line on standard error. Exit status: 0 on
// success, 1 on failure, 2 for a malformed or refused command line (a host that is not
// loopback, an unknown flag).

#include <cstdio>
#include <string>

#include "common/flags.h"
#include "common/loopback.h"
#include "phone/phone.h"
#include "phone/state.h"

namespace {

using sv::Error;
using sv::Result;

// Printed for -help ahead of the flag table from Flags::Describe; both go to standard output and
// the program exits 0.
constexpr const char* kUsage =
    "usage:\n"
    "  sarvonel-phone pair CODE -relay URL [-name NAME]\n"
    "      claim a pairing code at the relay and remember the receiver\n"
    "  sarvonel-phone send FILE... -relay URL [-chunk-size BYTES] [-name NAME]\n"
    "      send files through the relay; prints each task id\n"
    "  sarvonel-phone send FILE... -lan HOST:PORT [-chunk-size BYTES] [-name NAME]\n"
    "                 [-stop-after N] [-task-id ID]\n"
    "      send files straight to the receiver; sending an interrupted file again\n"
    "      resumes its task\n"
    "  sarvonel-phone lan-addresses -relay URL\n"
    "      print the LAN addresses the receiver reported, one per line\n"
    "\n"
    "Addresses must be loopback (127.0.0.0/8, ::1 or localhost). Without -relay, the\n"
    "relay of the last pairing or send is used.\n"
    "\n"
    "flags:\n";

// Upper bound for -chunk-size: 64 << 20 is 67108864 bytes; Options passes it to Flags::Int with a
// lower bound of 1.
constexpr int64_t kMaxChunkSize = 64 << 20;

// What Run hands back to main on failure: status becomes the exit code, 1 for a failed operation
// and 2 for a bad or refused command line, and message follows the program name on standard error.
struct Failure {
  int status;
  std::string message;
};

// Runs one parsed command line: Run checks the verb and its flags, loads the state file and calls
// the matching Phone method. Only a reference to the Flags is kept, so they must outlive the
// Command.
class Command {
 public:
  explicit Command(const sv::devtools::Flags& flags) : flags_(flags) {}

  // Runs the command; a failure carries its exit status.
  std::optional<Failure> Run() {
    const auto& args = flags_.Positional();
    if (args.empty()) return Failure{2, "missing command"};
    const auto& verb = args[0];
    std::vector<std::string> operands(args.begin() + 1, args.end());
    if (verb != "pair" && verb != "send" && verb != "lan-addresses") {
      return Failure{2, "unknown command: " + verb};
    }
    // Flags are checked before the state is loaded, because loading creates and saves a fresh
    // state file when none exists; a refused command line therefore leaves no file behind.
    if (auto bad = CheckFlags(verb, operands)) return bad;

    auto statePath = flags_.Get("state");
    auto state = sv::phone::LoadPhoneState(statePath);
    if (!state) return Failure{1, state.error().message()};
    // Phone keeps a reference to state, so what Pair or a send changes is seen here too, and Phone
    // saves it to statePath itself.
    sv::phone::Phone phone(*state, statePath);

    if (verb == "pair") {
      auto relay = Relay(*state);
      if (!relay) return Failure{2, relay.error().message()};
      // The -name flag defaults to empty, so pair supplies its own device name here; for send an
      // empty name means the file's base name.
      auto name = flags_.Given("name") ? flags_.Get("name") : std::string("sarvonel-phone");
      auto id = phone.Pair(*relay, operands[0], name);
      if (!id) return Failure{1, id.error().message()};
      std::printf("paired with %s\n", id->c_str());
      return std::nullopt;
    }
    if (verb == "lan-addresses") {
      auto relay = Relay(*state);
      if (!relay) return Failure{2, relay.error().message()};
      auto list = phone.LanAddresses(*relay);
      if (!list) return Failure{1, list.error().message()};
      for (const auto& a : *list) std::printf("%s\n", a.c_str());
      return std::nullopt;
    }
    // Only send remains here: -lan picks the direct path, otherwise the relay path, which may take
    // its relay from the state file.
    return flags_.Given("lan") ? SendLAN(phone, operands) : SendRelay(phone, *state, operands);
  }

 private:
  // Which flags each command takes; anything else is a mistake worth refusing.
  std::optional<Failure> CheckFlags(const std::string& verb, const std::vector<std::string>& operands) const {
    std::vector<std::string> allowed{"state"};
    if (verb == "pair") {
      if (operands.size() != 1) return Failure{2, "pair takes one pairing code"};
      allowed.insert(allowed.end(), {"relay", "name"});
    } else if (verb == "lan-addresses") {
      if (!operands.empty()) return Failure{2, "lan-addresses takes no operands"};
      allowed.push_back("relay");
    } else {
      if (operands.empty()) return Failure{2, "send needs at least one file"};
      // Checked before the allow-list, which would otherwise report -relay as not applying to
      // send.
      if (flags_.Given("lan") && flags_.Given("relay")) return Failure{2, "give either -relay or -lan, not both"};
      allowed.insert(allowed.end(), {"chunk-size", "name"});
      if (flags_.Given("lan")) {
        allowed.insert(allowed.end(), {"lan", "stop-after", "task-id"});
        // -task-id names one task, so it cannot be shared among several files.
        if (flags_.Given("task-id") && operands.size() != 1) return Failure{2, "-task-id takes exactly one file"};
      } else {
        allowed.push_back("relay");
      }
    }
    // Each optional flag is tested; one that was given but is not allowed refuses the whole
    // command line with status 2, e.g. "send a.txt -stop-after 3" without -lan fails on
    // -stop-after.
    for (const auto* name : {"relay", "name", "chunk-size", "lan", "stop-after", "task-id"}) {
      if (flags_.Given(name) && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        return Failure{2, fmt::format("flag -{} does not apply to {}", name, verb)};
      }
    }
    return std::nullopt;
  }

  Result<sv::devtools::HttpBase> Relay(const sv::phone::PhoneState& state) const {
    // An explicit -relay wins; otherwise the relay stored by the last pairing is reused, and an
    // empty result means neither exists.
    auto url = flags_.Given("relay") ? flags_.Get("relay") : state.relay;
    if (url.empty()) return Error("no relay: give -relay URL");
    auto base = sv::devtools::ParseHttpBase(url);
    if (!base) return Error::wrap("-relay", base.error());
    return base;
  }

  Result<sv::phone::SendOptions> Options() const {
    // The default of 1048576 comes from the flag table in main.
    auto size = flags_.Int("chunk-size", 1, kMaxChunkSize);
    if (!size) return size.error();
    return sv::phone::SendOptions{*size, flags_.Get("name")};
  }

  std::optional<Failure> SendRelay(sv::phone::Phone& phone, const sv::phone::PhoneState& state,
                                   const std::vector<std::string>& files) {
    auto relay = Relay(state);
    if (!relay) return Failure{2, relay.error().message()};
    auto options = Options();
    if (!options) return Failure{2, options.error().message()};
    // Files are sent one after another and the first failure stops the rest; the ids of files
    // already sent are printed by then.
    for (const auto& file : files) {
      auto id = phone.SendViaRelay(*relay, file, *options);
      if (!id) return Failure{1, fmt::format("send {}: {}", file, id.error().message())};
      std::printf("%s\n", id->c_str());
      // Flushed after each id, so a reader on a pipe sees every task id as soon as its file is
      // done, not only at exit.
      std::fflush(stdout);
    }
    return std::nullopt;
  }

  std::optional<Failure> SendLAN(sv::phone::Phone& phone, const std::vector<std::string>& files) {
    // A HOST without a port gets 17646; an explicit port 0 is refused as a bad port.
    auto lan = sv::devtools::ParseHostPort(flags_.Get("lan"), 17646);
    if (!lan || lan->port == 0) return Failure{2, "-lan: " + (lan ? "bad port" : lan.error().message())};
    auto send = Options();
    if (!send) return Failure{2, send.error().message()};
    sv::phone::LanOptions options{*send, flags_.Get("task-id"), -1};
    // An empty -task-id means a new or path-matched task; only a given id is checked, since it
    // goes into request paths unescaped.
    if (!options.taskId.empty() && !sv::phone::ValidTaskId(options.taskId)) {
      return Failure{2, "-task-id: only letters, digits, \"-\", \"_\" and \".\" (not first)"};
    }
    if (flags_.Given("stop-after")) {
      // 0 is allowed: the first file's task is still registered, and the send stops before the
      // first chunk it would upload.
      auto n = flags_.Int("stop-after", 0, INT64_MAX);
      if (!n) return Failure{2, n.error().message()};
      options.stopAfter = *n;
    }
    // The receiver is checked once, before any file is registered, so a server that fails the
    // check gets no task.
    if (auto hello = phone.Hello(*lan); !hello) return Failure{1, hello.error().message()};
    // One budget is shared by all files and SendViaLAN decrements it in place: -stop-after 3 with
    // two-chunk files sends the first file whole and one chunk of the second.
    int64_t budget = options.stopAfter;
    for (const auto& file : files) {
      auto sent = phone.SendViaLAN(*lan, file, options, budget);
      if (!sent) return Failure{1, fmt::format("send {}: {}", file, sent.error().message())};
      std::printf("%s\n", sent->taskId.c_str());
      std::fflush(stdout);
      // A stopped file is the last one touched; later files are not started, and the message
      // reports the configured limit rather than this file's uploads.
      if (sent->stopped) {
        std::fprintf(stderr,
                     "sarvonel-phone: stopped after %lld chunk upload(s) as asked; task %s is pending, "
                     "run the same send again to resume it\n",
                     static_cast<long long>(options.stopAfter), sent->taskId.c_str());
        break;
      }
    }
    return std::nullopt;
  }

  const sv::devtools::Flags& flags_;
};

}  // namespace

int main(int argc, char** argv) {
  sv::devtools::Flags flags({
      {"state", "FILE", "phone-state.json", "the phone's identity, pairing and pending LAN tasks"},
      {"relay", "URL", "", "relay base address, e.g. http://127.0.0.1:8787"},
      {"lan", "HOST:PORT", "", "send straight to the receiver's LAN server (port 17646 if left out)"},
      {"name", "NAME", "", "pair: the phone's device name (default sarvonel-phone); send: the proposed file name"},
      {"chunk-size", "BYTES", "1048576", "plaintext bytes per chunk"},
      {"stop-after", "N", "", "LAN: stop after N chunk uploads, leaving the task pending"},
      {"task-id", "ID", "", "LAN: use this task id (resumes it when pending)"},
  });
  auto parsed = flags.Parse({argv + 1, static_cast<size_t>(argc - 1)});
  // -help is handled before the parse result is looked at, so it prints usage and exits 0 instead
  // of reporting a parse error.
  if (flags.HelpAsked()) {
    std::fputs(kUsage, stdout);
    std::fputs(flags.Describe().c_str(), stdout);
    return 0;
  }
  if (!parsed) {
    std::fprintf(stderr, "sarvonel-phone: %s\n", parsed.error().message().c_str());
    return 2;
  }
  Command command(flags);
  auto failure = command.Run();
  if (!failure) return 0;
  std::fprintf(stderr, "sarvonel-phone: %s\n", failure->message.c_str());
  return failure->status;
}
