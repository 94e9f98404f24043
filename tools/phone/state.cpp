/*
 * Converts the phone state between its JSON form and PhoneState, makes a new identity on first
 * use, and writes the file by replacing it whole. Decode and Encode use the same keys, so a saved
 * state loads back unchanged; LoadPhoneState either decodes an existing file or builds and saves a
 * fresh state, and every later change goes through SavePhoneState.
 */
#include "phone/state.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fd.h"
#include "config/keys.h"

namespace sv::phone {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Error Sys(std::string_view what, const std::string& path) {
  return Error::format("{} {}: {}", what, path, std::strerror(errno));
}

// A missing required key or a wrong type throws from at() or get(), and the catch turns it into an
// error; relay, receiver, its deviceName and pending may be absent.
Result<PhoneState> Decode(const json& j) {
  try {
    PhoneState s;
    s.deviceId = j.at("deviceId").get<std::string>();
    s.identity.pub = j.at("identity").at("pub").get<std::string>();
    s.identity.priv = j.at("identity").at("priv").get<std::string>();
    s.relay = j.value("relay", "");
    if (auto r = j.find("receiver"); r != j.end() && !r->is_null()) {
      s.receiver = PairedReceiver{r->at("deviceId").get<std::string>(), r->at("pub").get<std::string>(),
                                  r->value("deviceName", "")};
    }
    for (const auto& p : j.value("pending", json::array())) {
      s.pending.push_back(PendingLAN{p.at("taskId").get<std::string>(), p.at("nonce").get<std::string>(),
                                     p.at("file").get<std::string>(), p.at("sha256").get<std::string>(),
                                     p.at("chunkSize").get<int64_t>()});
    }
    if (s.deviceId.empty() || s.identity.priv.empty()) return Error("missing deviceId or identity");
    return s;
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

ordered_json Encode(const PhoneState& s) {
  ordered_json j;
  j["deviceId"] = s.deviceId;
  j["identity"] = {{"pub", s.identity.pub}, {"priv", s.identity.priv}};
  j["relay"] = s.relay;
  // An absent receiver is written as null, which Decode reads the same as a missing key.
  j["receiver"] = s.receiver ? ordered_json{{"deviceId", s.receiver->deviceId},
                                            {"pub", s.receiver->pub},
                                            {"deviceName", s.receiver->deviceName}}
                             : ordered_json();
  auto pending = ordered_json::array();
  for (const auto& p : s.pending) {
    pending.push_back({{"taskId", p.taskId},
                       {"nonce", p.nonce},
                       {"file", p.file},
                       {"sha256", p.sha256},
                       {"chunkSize", p.chunkSize}});
  }
  j["pending"] = pending;
  return j;
}

Result<PhoneState> Fresh() {
  auto id = NewIdentity();
  if (!id) return Error::wrap("new identity", id.error());
  uint8_t raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("random source failed");
  PhoneState s;
  // The device id is "phone-" and 16 hex digits from 8 random bytes.
  s.deviceId = "phone-" + HexLower(raw);
  s.identity = std::move(*id);
  return s;
}

}  // namespace

Result<PhoneState> LoadPhoneState(const std::string& path) {
  std::error_code ec;
  // A fresh state is made only when the check succeeds and finds nothing; if exists itself fails,
  // the code goes on to read the file rather than replace it.
  if (!std::filesystem::exists(path, ec) && !ec) {
    auto fresh = Fresh();
    if (!fresh) return fresh.error();
    if (auto saved = SavePhoneState(*fresh, path); !saved) return saved.error();
    return fresh;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Sys("read state", path);
  std::stringstream text;
  text << in.rdbuf();
  auto j = json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::format("state {}: not a JSON object", path);
  auto s = Decode(j);
  if (!s) return Error::wrap(fmt::format("state {}", path), s.error());
  return s;
}

Result<void> SavePhoneState(const PhoneState& state, const std::string& path) {
  auto text = Encode(state).dump(2) + "\n";
  auto tmp = path + ".tmp";
  // A leftover temporary file could carry a wider mode, which O_TRUNC would keep.
  ::unlink(tmp.c_str());
  // O_EXCL fails if the temporary file reappeared after the unlink, and mode 0600 limits the file
  // to its owner.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Sys("write state", tmp);
  if (const int err = WriteAll(fd.get(), text); err != 0) {
    errno = err;
    auto failed = Sys("write state", tmp);
    ::unlink(tmp.c_str());
    return failed;
  }
  // fsync comes before the rename so the renamed file's content is on disk; a failed close counts
  // as a failed write.
  if (::fsync(fd.get()) != 0 || fd.Close() != 0) {
    auto err = Sys("write state", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // rename replaces the old state in one step, so the path names either the old file or the new
  // one; each failure path removes the temporary file.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = Sys("write state", path);
    ::unlink(tmp.c_str());
    return err;
  }
  return Ok();
}

}  // namespace sv::phone
