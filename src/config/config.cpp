#include "config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "config/keys.h"

namespace sv {
namespace {

using ordered_json = nlohmann::ordered_json;

// strerror's text in the lower case of the product's messages.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  return Error::format("{} {}: {}", op, path, ErrnoText(err));
}

// $HOME, else the password database; empty when neither knows.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return "";
    return pw.pw_dir;
  }
}

// The user's configuration folder; empty when it can't be determined.
std::string UserConfigDir() {
#if defined(__APPLE__)
  std::string home = HomeDir();
  return home.empty() ? "" : home + "/Library/Application Support";
#else
  // A relative XDG_CONFIG_HOME is invalid and ignored, like an empty one.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return x;
  std::string home = HomeDir();
  return home.empty() ? "" : home + "/.config";
#endif
}

std::string ParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p: every missing folder is created 0700; existing ones are left as they are.
Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;  // doubled slashes
    if (mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return OsError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return Ok();
}

// Reads the whole file. ENOENT comes back as the bare errno text so the caller can tell
// a first run from a file it must not touch.
Result<std::string> ReadFile(const std::string& path, int& err) {
  err = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    err = errno;
    return OsError("open", path, err);
  }
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return OsError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  if (const int err = sv::WriteAll(fd, data); err != 0) return OsError("write", path, err);
  return Ok();
}

// Makes a finished rename durable. Some file systems refuse fsync on a folder (EINVAL);
// there is nothing more to do on those.
Result<void> SyncDir(const std::string& dir) {
  std::string d = dir.empty() ? "." : dir;
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", d, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return OsError("sync", d, errno);
  return Ok();
}

// Line and column (both from 1) of a byte offset, for a parse error a user can find.
std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// Readers of one JSON member: absent or null keeps what the record holds.
Result<void> ReadText(const nlohmann::json& obj, const char* key, const char* name, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error::format("json: {} is not a string", name);
  out = it->get<std::string>();
  return Ok();
}

Result<void> ReadIdentity(const nlohmann::json& obj, Identity& id) {
  auto it = obj.find("identity");
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Error("json: identity is not an object");
  if (auto r = ReadText(*it, "pub", "identity.pub", id.pub); !r) return r;
  return ReadText(*it, "priv", "identity.priv", id.priv);
}

Result<void> ReadPeer(const nlohmann::json& obj, std::optional<Peer>& peer) {
  auto it = obj.find("peer");
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Error("json: peer is not an object");
  Peer p;
  for (auto [key, name, field] : {std::tuple{"deviceId", "peer.deviceId", &p.deviceId},
                                  {"pub", "peer.pub", &p.pub},
                                  {"deviceName", "peer.deviceName", &p.deviceName}}) {
    if (auto r = ReadText(*it, key, name, *field); !r) return r;
  }
  if (auto lan = it->find("lan"); lan != it->end() && !lan->is_null()) {
    if (!lan->is_array()) return Error("json: peer.lan is not a list");
    for (const auto& a : *lan) {
      if (!a.is_string()) return Error("json: peer.lan holds a value that is not a string");
      p.lan.push_back(a.get<std::string>());
    }
  }
  peer = std::move(p);
  return Ok();
}

Config Defaults() {
  Config c;
  c.relay = kDefaultRelay;
  c.saveDir = defaultSaveDir();
  return c;
}

}  // namespace

std::string configPath() {
  std::string dir = UserConfigDir();
  if (dir.empty()) dir = HomeDir();
  return dir.empty() ? "Sarvonel/config.json" : dir + "/Sarvonel/config.json";
}

std::string defaultSaveDir() {
  std::string home = HomeDir();
  return home.empty() ? "Documents/Scanned" : home + "/Documents/Scanned";
}

std::string SerializeConfig(const Config& c) {
  ordered_json j;
  j["relay"] = c.relay;
  j["identity"] = ordered_json{{"pub", c.identity.pub}, {"priv", c.identity.priv}};
  j["deviceId"] = c.deviceId;
  if (c.peer) {
    ordered_json p;
    p["deviceId"] = c.peer->deviceId;
    p["pub"] = c.peer->pub;
    p["deviceName"] = c.peer->deviceName;
    if (!c.peer->lan.empty()) p["lan"] = c.peer->lan;
    j["peer"] = std::move(p);
  } else {
    j["peer"] = nullptr;
  }
  j["saveDir"] = c.saveDir;
  // Text from outside (a phone's name) may hold invalid UTF-8; it is written as U+FFFD
  // rather than failing the save or producing a file the next start can't read.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Config> ParseConfig(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the bytes it last read, which may be key material.
    auto [line, col] = LineColumn(text, e.byte > 0 ? e.byte - 1 : 0);
    return Error::format("json: syntax error at line {}, column {}", line, col);
  } catch (const nlohmann::json::exception&) {
    return Error("json: syntax error");
  }
  if (!j.is_object()) return Error("json: not an object");
  Config c = Defaults();
  if (auto r = ReadText(j, "relay", "relay", c.relay); !r) return r.error();
  if (auto r = ReadIdentity(j, c.identity); !r) return r.error();
  if (auto r = ReadText(j, "deviceId", "deviceId", c.deviceId); !r) return r.error();
  if (auto r = ReadPeer(j, c.peer); !r) return r.error();
  if (auto r = ReadText(j, "saveDir", "saveDir", c.saveDir); !r) return r.error();
  return c;
}

Result<Config> LoadConfig(const std::string& path) {
  int err = 0;
  auto text = ReadFile(path, err);
  if (text) return ParseConfig(*text);
  // Only a missing file is a first run. Anything else (no permission, a folder in its
  // place, an I/O error) keeps the file as it is: replacing it would replace the
  // identity and end the pairing with the phone.
  if (err != ENOENT) return text.error();
  Config c = Defaults();
  auto id = NewIdentity();
  if (!id) return id.error();
  c.identity = std::move(*id);
  if (auto r = SaveConfig(c, path); !r) return r.error();
  return c;
}

Result<void> SaveConfig(const Config& c, const std::string& path) {
  std::string dir = ParentDir(path);
  if (auto r = MakeDirs(dir); !r) return r;
  const std::string data = SerializeConfig(c);
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return OsError("open", tmp, errno);
  // A temporary file left by an earlier run may carry wider permissions; the file
  // holds the private key, so it is made private before a byte is written.
  if (::fchmod(fd.get(), 0600) != 0) return OsError("chmod", tmp, errno);
  if (auto r = WriteAll(fd.get(), data, tmp); !r) return r;
  if (::fsync(fd.get()) != 0) return OsError("sync", tmp, errno);
  if (fd.Close() != 0) return OsError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::format("rename {} {}: {}", tmp, path, ErrnoText(errno));
  }
  return SyncDir(dir);
}

ConfigStore::ConfigStore(std::string path, Config initial)
    : path_(std::move(path)), current_(std::make_shared<const Config>(std::move(initial))) {}

std::shared_ptr<const Config> ConfigStore::Get() const {
  std::lock_guard lock(ptr_mu_);
  return current_;
}

Result<void> ConfigStore::Save() {
  std::lock_guard lock(save_mu_);
  return SaveConfig(*Get(), path_);
}

}  // namespace sv
