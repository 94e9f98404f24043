/*
 * Chooses and caches the outbound transport, and works out which proxy a request would use.
 * RouteCache::Transport probes a direct transport and then a system-proxy one against the base. It
 * caches the first healthy one under mu_, and a generation counter lets Reset discard a choice
 * that is still running. systemProxy parses the target URL with libcurl and takes the scheme's
 * proxy variable from the environment unless NO_PROXY excludes the host and port. Otherwise it
 * uses the proxy found in `scutil --proxy` output, where parseSCUtilProxy picks the first enabled
 * HTTPS, HTTP or SOCKS entry that has a valid port.
 */
#include "relay/route.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/log.h"
#include "desktop/child.h"
#include "relay/http.h"

namespace sv {
namespace {

// These are the six characters std::isspace accepts in the C locale; Trim strips them from both
// ends.
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  // Empty or all-space input gives an empty view.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The first non-empty value of the variables, in the order given.
std::string Env(std::initializer_list<const char*> names) {
  // A variable set to "" is skipped, so https_proxy="" with HTTPS_PROXY set yields HTTPS_PROXY's
  // value.
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, without IPv6 brackets
  std::string port;  // the scheme's default when the URL names none
};

std::optional<UrlParts> ParseUrl(const std::string& url, unsigned flags) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // flags go straight to curl_url_set; ProxyUrl passes CURLU_NON_SUPPORT_SCHEME so that a scheme
  // libcurl has no protocol for still parses.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned getFlags) -> std::optional<std::string> {
    char* text = nullptr;
    // curl_url_get allocates the text, so it is copied and then released with curl_free.
    if (curl_url_get(u.get(), which, &text, getFlags) != CURLUE_OK) return std::nullopt;
    std::string s(text);
    curl_free(text);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlParts p;
  p.scheme = Lower(*scheme);
  p.host = Lower(*host);
  // Brackets are stripped so that "[::1]" compares as "::1" in IpBytes and in NO_PROXY matching.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return p;
}

// The 16-byte form of an IPv4 or IPv6 literal, for exact comparison.
std::optional<std::string> IpBytes(const std::string& s) {
  unsigned char buf[16] = {0};
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

// Whether one NO_PROXY entry excludes host:port. An entry is a host name (matching
// itself and every subdomain; a leading "." changes nothing), or an IP literal
// (matching exactly), either with an optional ":port" ("[v6]:port" for IPv6).
bool EntryExcludes(std::string entry, const std::string& host, const std::string& port) {
  std::string entryPort;
  // In the bracket form, "[::1]:8080" gives entry "::1" and port "8080"; any text after "]" that
  // is not ":" rejects the entry.
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') return false;
      entryPort = entry.substr(close + 2);
    }
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    size_t colon = entry.find(':');
    entryPort = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  // An entry without a port matches every port; a port is compared as text, so "0080" does not
  // match "80".
  if (!entryPort.empty() && entryPort != port) return false;

  auto hostIp = IpBytes(host);
  auto entryIp = IpBytes(entry);
  // If either side is an IP literal, only an exact byte match counts, so a host name never matches
  // an IP entry.
  if (hostIp || entryIp) return hostIp && entryIp && *hostIp == *entryIp;

  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // Suffix matches need a dot boundary: entry "corp.lan" matches "a.corp.lan" but not "xcorp.lan".
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

bool NoProxyExcludes(const std::string& noProxy, const UrlParts& target) {
  size_t pos = 0;
  // `<=` lets the text after the last comma be read as an entry; empty entries from ",," are
  // skipped.
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = Lower(Trim(std::string_view(noProxy).substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry == "*") return true;
    if (!entry.empty() && EntryExcludes(entry, target.host, target.port)) return true;
  }
  return false;
}

// A proxy value as it will be used: "host:port" means an HTTP proxy. "" when the
// value is not a usable URL.
std::string ProxyUrl(std::string_view value) {
  std::string url(Trim(value));
  if (url.empty()) return {};
  if (url.find("://") == std::string::npos) url = "http://" + url;
  // Parsing only validates the value: the trimmed text is returned, not curl's form of it.
  if (!ParseUrl(url, CURLU_NON_SUPPORT_SCHEME)) return {};
  return url;
}

// The proxy that the environment names for target, or "".
std::string EnvProxy(const UrlParts& target) {
  std::string value;
  // Only http and https targets have a proxy variable; any other scheme leaves value empty and so
  // gives "".
  if (target.scheme == "https") {
    value = Env({"https_proxy", "HTTPS_PROXY"});
  } else if (target.scheme == "http") {
    value = Env({"http_proxy", "HTTP_PROXY"});
  }
  std::string proxy = ProxyUrl(value);
  if (proxy.empty()) return {};
  if (NoProxyExcludes(Env({"no_proxy", "NO_PROXY"}), target)) return {};
  return proxy;
}

// "+80" and "0080" read as 80, as a strict decimal parse into a signed integer does.
std::optional<int64_t> PositivePort(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checks that v*10+digit stays within INT64_MAX before computing it, so a 20-digit port is
    // rejected instead of overflowing.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

}  // namespace

RouteCache::RouteCache(RouteOptions options) : options_(std::move(options)) {}

std::shared_ptr<HttpTransport> RouteCache::Transport(std::string_view base) {
  std::unique_lock lock(mu_);
  // A waiter wakes to a cached transport, or, when a Reset dropped the last choice, to choosing_
  // false, and then starts a choice itself.
  cv_.wait(lock, [&] { return chosen_ || !choosing_; });
  if (chosen_) return chosen_;

  // The choice is marked and its generation recorded before unlocking, so the probes, up to
  // probeTimeout each, run without holding mu_.
  choosing_ = true;
  const uint64_t generation = generation_;
  lock.unlock();

  std::shared_ptr<HttpTransport> transport;
  std::string text;
  for (auto [rule, name] : {std::pair{HttpTransport::Rule::Direct, "direct"},
                            std::pair{HttpTransport::Rule::SystemProxy, "system proxy"}}) {
    auto candidate = std::make_shared<HttpTransport>(rule, options_.caFile);
    if (HealthOk(ProbeHealth(*candidate, base, options_.probeTimeout))) {
      transport = std::move(candidate);
      text = name;
      break;
    }
  }
  // When neither probe passes, the system-proxy rule is still returned so that callers always get
  // a transport.
  if (!transport) {
    transport = std::make_shared<HttpTransport>(HttpTransport::Rule::SystemProxy, options_.caFile);
    text = "none reachable";
  }

  lock.lock();
  choosing_ = false;
  // A reset during the choice makes its result stale: it serves only this caller.
  const bool current = generation == generation_;
  if (current) {
    chosen_ = transport;
    text_ = text;
  }
  lock.unlock();
  // Notifying after the unlock wakes every waiter; each one takes chosen_, or one starts a new
  // choice if the result was stale.
  cv_.notify_all();
  if (current) Log("outbound route: {}", text);
  return transport;
}

void RouteCache::Reset() {
  std::lock_guard lock(mu_);
  // Transports already handed out are shared_ptrs and stay usable; only later Transport calls
  // probe again.
  ++generation_;
  chosen_.reset();
  text_.clear();
}

std::string RouteCache::RouteText() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::string systemProxy(std::string_view url) {
  auto target = ParseUrl(std::string(url), 0);
  if (!target) return {};
  // The environment proxy takes precedence over the network settings.
  if (std::string proxy = EnvProxy(*target); !proxy.empty()) return proxy;
  // The scutil result also passes through ProxyUrl, so an unusable value gives "".
  return ProxyUrl(readSCUtilProxy());
}

std::string readSCUtilProxy() {
  auto out = RunAndRead({"scutil", "--proxy"});
  if (!out) return {};
  return parseSCUtilProxy(*out);
}

std::string parseSCUtilProxy(std::string_view output) {
  std::map<std::string, std::string, std::less<>> values;
  size_t pos = 0;
  // Each line splits at its first colon, so a value keeps any colons after it; a repeated key
  // keeps its last value.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = Trim(output.substr(pos, nl - pos));
    pos = nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    values[std::string(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
  }
  auto get = [&](std::string_view key) -> std::string_view {
    auto it = values.find(key);
    return it == values.end() ? std::string_view() : std::string_view(it->second);
  };

  struct Kind {
    const char* enable;
    const char* host;
    const char* port;
    const char* scheme;
  };
  // An HTTPS proxy of the network settings is reached as an HTTP proxy that tunnels.
  for (const Kind& k : {Kind{"HTTPSEnable", "HTTPSProxy", "HTTPSPort", "http"},
                        Kind{"HTTPEnable", "HTTPProxy", "HTTPPort", "http"},
                        Kind{"SOCKSEnable", "SOCKSProxy", "SOCKSPort", "socks5"}}) {
    if (get(k.enable) != "1" || get(k.host).empty()) continue;
    auto port = PositivePort(get(k.port));
    if (!port) continue;
    return fmt::format("{}://{}:{}", k.scheme, get(k.host), *port);
  }
  return {};
}

}  // namespace sv
