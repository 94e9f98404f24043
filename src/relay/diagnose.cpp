/*
 * Builds the "/diag" report. Probe makes a fresh transport for one rule, sends one health request
 * through it and turns the outcome into a small JSON object. diagnose runs the direct probe and
 * then the system-proxy probe one after the other, and gathers them with the cached route text,
 * the platform, the pairing state, the relay and the save directory. DiagText formats that report
 * as text.
 */
#include "relay/diagnose.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include "relay/http.h"

namespace sv {
namespace {

nlohmann::ordered_json Probe(const char* name, HttpTransport::Rule rule, const std::string& base,
                             const RouteOptions& options, Millis timeout) {
  HttpTransport transport(rule, options.caFile);
  HttpOutcome out = ProbeHealth(transport, base, timeout);
  nlohmann::ordered_json j;
  j["name"] = name;
  j["ok"] = HealthOk(out);
  // A status means an answer came, so a status outside 200 to 299 gets its own detail. The
  // transport error is shown only when no status came, so a 2xx answer whose body broke off still
  // reads as ok.
  if (out.status != 0) {
    j["status"] = out.status;
    if (!HealthOk(out)) j["detail"] = fmt::format("server returned {}", out.status);
  } else if (out.error) {
    j["detail"] = out.error->message();
  }
  // elapsed stops when the headers arrive or when the exchange fails, so ms is the time to the
  // first answer, not to the end of the body.
  j["ms"] = static_cast<int64_t>(out.elapsed.count());
  return j;
}

}  // namespace

std::string PlatformText() {
  struct utsname u {};
  // When uname fails, the report still gets a value of the "os/arch" shape.
  if (uname(&u) != 0) return "unknown/unknown";
  std::string os = u.sysname;
  // Only the listed machine names are mapped; any other passes through unchanged, so a "riscv64"
  // Linux machine gives "linux/riscv64".
  std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string arch = u.machine;
  if (arch == "x86_64" || arch == "amd64") {
    arch = "amd64";
  } else if (arch == "aarch64" || arch == "arm64") {
    arch = "arm64";
  } else if (arch == "i386" || arch == "i486" || arch == "i586" || arch == "i686") {
    arch = "386";
  }
  return os + "/" + arch;
}

nlohmann::ordered_json diagnose(const Config& cfg, const RouteCache& routes, Millis probeTimeout) {
  const std::string& base = cfg.relay;
  nlohmann::ordered_json probes = nlohmann::ordered_json::array();
  probes.push_back(Probe("direct", HttpTransport::Rule::Direct, base, routes.options(), probeTimeout));
  probes.push_back(Probe("system proxy", HttpTransport::Rule::SystemProxy, base, routes.options(), probeTimeout));

  // The detected proxy is looked up apart from the probes and only shown; an empty answer becomes
  // "none detected".
  std::string proxy = systemProxy(base);

  nlohmann::ordered_json report;
  report["chosenRoute"] = routes.RouteText();
  report["os"] = PlatformText();
  report["paired"] = cfg.Paired();
  report["probes"] = std::move(probes);
  report["relay"] = cfg.relay;
  report["saveDir"] = cfg.saveDir;
  report["systemProxy"] = proxy.empty() ? "none detected" : proxy;
  return report;
}

std::string DiagText(const nlohmann::ordered_json& report) {
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace sv
