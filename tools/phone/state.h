// The phone simulator's memory between runs: one JSON file (default ./phone-state.json).
//
// It holds the phone's X25519 identity (made on first use), its device id, the relay it
// last used, the paired receiver, and the LAN tasks that were started but not finished,
// so that sending the same file again resumes the task instead of starting anew.
// The file holds a private key: it is written whole to "<path>.tmp" with mode 0600 and
// renamed into place. A file that exists but can't be read is an error and is never
// replaced, since that would lose the pairing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace sv::phone {

struct PairedReceiver {
  std::string deviceId;
  std::string pub;
  std::string deviceName;
};

// A LAN task whose upload has not completed. The task id and nonce must be reused to
// resume: the receiver keeps the task as first registered.
struct PendingLAN {
  std::string taskId;
  std::string nonce;
  std::string file;    // absolute path
  std::string sha256;  // of the file when the task was made; a changed file starts anew
  int64_t chunkSize = 0;
};

struct PhoneState {
  std::string deviceId;
  Identity identity;
  std::string relay;
  std::optional<PairedReceiver> receiver;
  std::vector<PendingLAN> pending;
};

// Loads the file, or when there is none, makes a fresh identity and device id and saves
// them at once.
Result<PhoneState> LoadPhoneState(const std::string& path);
Result<void> SavePhoneState(const PhoneState& state, const std::string& path);

}  // namespace sv::phone
