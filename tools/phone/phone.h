// What the phone app does, played from the command line: claim a pairing code, send
// files through the relay, send files straight to the receiver's LAN server, and read
// the receiver's reported LAN addresses.
//
// All keys come from the phone's own identity and the paired receiver's public key;
// the X25519 agreement is symmetric, so the task key and the LAN verify key equal the
// receiver's. Every endpoint is a loopback address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/loopback.h"
#include "phone/state.h"

namespace sv::phone {

// "t-" followed by 16 hex digits.
Result<std::string> NewTaskId();
// Task ids go into request paths unescaped: letters, digits, "-", "_", "." only, not
// starting with ".".
bool ValidTaskId(std::string_view id);

struct SendOptions {
  int64_t chunkSize = 1 << 20;  // bytes of plaintext per chunk
  std::string name;             // proposed file name; empty: the file's own name
};

struct LanOptions {
  SendOptions send;
  std::string taskId;       // reuse this task id (one file only)
  int64_t stopAfter = -1;   // stop after this many chunk uploads in the run; -1: never
};

// What a LAN send did with one file.
struct LanSent {
  std::string taskId;
  int64_t uploaded = 0;
  bool stopped = false;  // -stop-after ended it; the task stays pending
};

class Phone {
 public:
  // state is saved to statePath after every change.
  Phone(PhoneState& state, std::string statePath) : state_(state), statePath_(std::move(statePath)) {}

  // Claims the code and remembers the receiver. Returns the receiver's device id.
  Result<std::string> Pair(const devtools::HttpBase& relay, const std::string& code, const std::string& name);

  // Creates a task for the file at the relay and uploads its chunks. Returns the task id.
  Result<std::string> SendViaRelay(const devtools::HttpBase& relay, const std::string& file,
                                   const SendOptions& options);

  // Checks that the LAN server is the paired receiver. Done once per run of sends.
  Result<void> Hello(const devtools::HostPort& lan);

  // Registers the file's task (resuming a pending one) and uploads the missing chunks.
  // budget counts the uploads still allowed in this run (-1: unlimited).
  Result<LanSent> SendViaLAN(const devtools::HostPort& lan, const std::string& file, const LanOptions& options,
                             int64_t& budget);

  Result<std::vector<std::string>> LanAddresses(const devtools::HttpBase& relay);

 private:
  Result<void> Save();
  Result<const PairedReceiver*> Receiver() const;

  PhoneState& state_;
  const std::string statePath_;
};

}  // namespace sv::phone
