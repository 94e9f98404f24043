// Configuration and identity: the one JSON file the receiver remembers between runs.
//
// File: <config folder>/Sarvonel/config.json, private to the user (0600 file in 0700
// folders). Key order: relay, identity{pub, priv}, deviceId, peer (null when none),
// saveDir; a peer's "lan" is left out when empty. Saves are atomic: the record is
// written whole to "<path>.tmp" and renamed over the file, so a crash mid-save leaves
// the previous file complete.
//
// Only a missing file starts a first run (fresh identity, saved at once). A file that
// exists but cannot be read or parsed is an error; it is never replaced, since that
// would replace the identity and silently break the pairing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace sv {

// The relay used when neither the file nor -relay names one.
inline constexpr const char* kDefaultRelay = "https://relay.sarvonel.com";

struct Identity {
  std::string pub;   // base64 of the X25519 SubjectPublicKeyInfo DER (60 characters)
  std::string priv;  // base64 of the X25519 PKCS #8 DER (64 characters)
  bool operator==(const Identity&) const = default;
};

struct Peer {
  std::string deviceId;
  std::string pub;
  std::string deviceName;
  std::vector<std::string> lan;
  bool operator==(const Peer&) const = default;
};

struct Config {
  std::string relay;
  Identity identity;
  std::string deviceId;
  std::optional<Peer> peer;
  std::string saveDir;

  // The one test of being paired: a peer is present and our device id is not empty.
  bool Paired() const { return peer.has_value() && !deviceId.empty(); }
  bool operator==(const Config&) const = default;
};

// <config folder>/Sarvonel/config.json for this platform (see README).
std::string configPath();
// ~/Documents/Scanned.
std::string defaultSaveDir();

// The file's text for a record (two-space indentation, no trailing newline).
std::string SerializeConfig(const Config& c);
// Parses a file's text over the defaults (relay, saveDir); unknown keys are ignored,
// values of the wrong JSON type are an error.
Result<Config> ParseConfig(std::string_view text);

// Loads the file at path, or on first run (no file) creates it with a fresh identity.
Result<Config> LoadConfig(const std::string& path);
// Writes the record atomically to path (folders 0700, file 0600, via path + ".tmp").
Result<void> SaveConfig(const Config& c, const std::string& path);

// The process's one configuration record, shared by every activity.
//
// Readers take an immutable snapshot (Get) and see one consistent record. Writers go
// through Update, which applies a change to a copy, publishes it and saves it; the
// save mutex serializes changes and file writes so that two saves never interleave.
// The mutex is held across the file write of a save and nothing else.
class ConfigStore {
 public:
  ConfigStore(std::string path, Config initial);

  std::shared_ptr<const Config> Get() const;

  // Applies change to the current record, publishes the result, then saves it.
  // Returns the save's error; the change stays in memory even when the save fails.
  template <typename F>
  Result<void> Update(F&& change) {
    std::lock_guard lock(save_mu_);
    auto next = std::make_shared<Config>(*Get());
    change(*next);
    std::shared_ptr<const Config> published = std::move(next);
    {
      std::lock_guard ptr_lock(ptr_mu_);
      current_ = published;
    }
    return SaveConfig(*published, path_);
  }

  // Saves the current record as it is.
  Result<void> Save();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::mutex save_mu_;                     // serializes Update and Save
  mutable std::mutex ptr_mu_;              // guards current_ (the pointer only)
  std::shared_ptr<const Config> current_;
};

}  // namespace sv
