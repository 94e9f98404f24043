// Requests through real proxies on loopback, and TLS to a relay with a test authority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/child.h"
#include "peers/fake_relay.h"
#include "peers/fake_tools.h"
#include "peers/local_proxy.h"
#include "relay/http.h"
#include "relay/relay.h"
#include "relay/route.h"

namespace sv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both spellings are cleared so the host's proxy settings do not route test requests, and each
// test sets only the variables it needs.
void ClearProxyVars() {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(v);
  }
}

// A certificate authority and a server certificate for 127.0.0.1 that it signed,
// made with the openssl tool in a temporary folder.
class TestPki {
 public:
  // "other-ca" signs nothing, so it serves as an authority the relay's certificate does not chain
  // to; && stops at the first failing openssl step and leaves ok_ false.
  TestPki() {
    char tmpl[] = "/tmp/sv-pki-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ok_ = MakeCa("ca") && MakeCa("other-ca") && MakeServer();
  }
  ~TestPki() { std::filesystem::remove_all(dir_); }

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  // A self-signed certificate with an unencrypted P-256 key (-nodes), valid for two days.
  bool MakeCa(const std::string& name) {
    return RunAndWait({"openssl", "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-keyout", Path(name + ".key"), "-out", Path(name + ".pem"),
                       "-days", "2", "-subj", "/CN=" + name})
        .ok();
  }
  bool MakeServer() {
    std::FILE* f = std::fopen(Path("ext.cnf").c_str(), "w");
    if (!f) return false;
    std::fputs("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", f);
    std::fclose(f);
    return RunAndWait({"openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-keyout", Path("server.key"), "-out", Path("server.csr"), "-subj", "/CN=127.0.0.1"})
               .ok() &&
           RunAndWait({"openssl", "x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey",
                       Path("ca.key"), "-CAcreateserial", "-out", Path("server.pem"), "-days", "2", "-extfile",
                       Path("ext.cnf")})
               .ok();
  }

  std::string dir_;
  bool ok_ = false;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyVars();
    // Registered without a method, so it answers any method.
    relay_.Handle("/v1/inbox", FakeRelay::Json(200, R"({"tasks":[]})"));
  }
  void TearDown() override { ClearProxyVars(); }

  // One GET of /v1/inbox through a fresh transport with the rule; returns the status.
  long Get(HttpTransport::Rule rule, const std::string& base, const std::string& caFile = "") {
    // A fresh transport per call, so no connection or proxy choice carries over from an earlier
    // request.
    HttpTransport transport(rule, caFile);
    HttpRequest req;
    req.method = "GET";
    req.url = base + "/v1/inbox";
    req.timeout = Seconds(10);
    auto out = transport.Send(req, DiscardBody());
    // ADD_FAILURE records the error but lets the test go on and check the returned status.
    if (out.error) ADD_FAILURE() << out.error->message();
    return out.status;
  }

  FakeRelay relay_;
};

TEST_F(ProxyTest, HttpProxyCarriesSystemProxyRequestsOnly) {
  if (!LocalProxy::Installed(LocalProxy::kHttp)) GTEST_SKIP() << "tinyproxy is not installed";
  LocalProxy proxy(LocalProxy::kHttp);
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);

  // Direct ignores HTTP_PROXY: the relay sees no Via header and the proxy log never mentions the
  // path.
  EXPECT_EQ(Get(HttpTransport::Rule::Direct, relay_.Base()), 200);
  ASSERT_EQ(relay_.Requests().size(), 1u);
  EXPECT_FALSE(relay_.Requests()[0].HasHeader("Via"));
  EXPECT_THAT(proxy.Log(), Not(HasSubstr("/v1/inbox")));

  // SystemProxy follows HTTP_PROXY, and tinyproxy adds a Via header naming itself.
  EXPECT_EQ(Get(HttpTransport::Rule::SystemProxy, relay_.Base()), 200);
  ASSERT_EQ(relay_.Requests().size(), 2u);
  EXPECT_THAT(relay_.Requests()[1].Header("Via"), HasSubstr("tinyproxy"));
  EXPECT_THAT(proxy.Log(), HasSubstr("/v1/inbox"));
}

TEST_F(ProxyTest, RelayClientOnTheSystemProxyRoute) {
  if (!LocalProxy::Installed(LocalProxy::kHttp)) GTEST_SKIP() << "tinyproxy is not installed";
  LocalProxy proxy(LocalProxy::kHttp);
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  // Only the proxied way is healthy, so the system proxy route is chosen.
  relay_.Handle("/v1/health", [](const httplib::Request& req, httplib::Response& res) {
    // Only a request that passed the proxy carries Via, so a direct health probe gets 502.
    res.status = req.has_header("Via") ? 200 : 502;
  });
  RouteCache routes(RouteOptions{Seconds(5), ""});
  // The route is expected to be chosen by the time NewRelay returns, since RouteText is checked
  // right after.
  auto client = NewRelay(relay_.Base(), routes, Seconds(10));
  EXPECT_EQ(routes.RouteText(), "system proxy");
  auto inbox = client->Inbox("d1");
  ASSERT_TRUE(inbox) << inbox.error().message();
  // Filtering by path leaves out the health probes made while routes were chosen.
  auto reqs = relay_.RequestsTo("/v1/inbox");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].Header("Via"), HasSubstr("tinyproxy"));
}

TEST_F(ProxyTest, Socks5ProxyCarriesSystemProxyRequestsOnly) {
  if (!LocalProxy::Installed(LocalProxy::kSocks5)) GTEST_SKIP() << "microsocks is not installed";
  LocalProxy proxy(LocalProxy::kSocks5);
  // A socks5 URL in HTTP_PROXY; SOCKS adds no header, so the proxy log shows which requests went
  // through it.
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  // microsocks logs this line when it connects a client to the relay's port.
  const std::string relayed = "connected to 127.0.0.1:" + std::to_string(relay_.port());

  EXPECT_EQ(Get(HttpTransport::Rule::Direct, relay_.Base()), 200);
  EXPECT_THAT(proxy.Log(), Not(HasSubstr(relayed)));
  EXPECT_EQ(Get(HttpTransport::Rule::SystemProxy, relay_.Base()), 200);
  EXPECT_THAT(proxy.Log(), HasSubstr(relayed));
  // Both requests reach the relay, one direct and one through the proxy.
  EXPECT_EQ(relay_.Requests().size(), 2u);
}

TEST_F(ProxyTest, NetworkSettingsSocksProxyIsUsedWhenTheEnvironmentNamesNone) {
  if (!LocalProxy::Installed(LocalProxy::kSocks5)) GTEST_SKIP() << "microsocks is not installed";
  LocalProxy proxy(LocalProxy::kSocks5);
  FakeTools tools;
  // SetUp cleared the proxy variables, so SystemProxy has to fall back to this fake scutil output
  // naming the SOCKS proxy.
  tools.Add("scutil", "<dictionary> {\n  SOCKSEnable : 1\n  SOCKSPort : " + std::to_string(proxy.port()) +
                          "\n  SOCKSProxy : 127.0.0.1\n}\n");
  EXPECT_EQ(Get(HttpTransport::Rule::SystemProxy, relay_.Base()), 200);
  EXPECT_THAT(proxy.Log(), HasSubstr("connected to 127.0.0.1:" + std::to_string(relay_.port())));
  // The network settings are read exactly once for this request.
  EXPECT_EQ(tools.Calls().size(), 1u);
}

TEST(Tls, TrustsOnlyTheGivenAuthority) {
  ClearProxyVars();
  TestPki pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
  // Built with the PKI's server certificate and key, so this relay serves HTTPS.
  FakeRelay relay(pki.Path("server.pem"), pki.Path("server.key"));
  relay.Handle("/v1/health", FakeRelay::Status(204));
  relay.Handle("/v1/pair/start", FakeRelay::Json(200, R"({"deviceId":"d1","pairCode":"C0DE","expiresIn":600})"));

  {
    // With the signing authority as CA file, the direct route passes TLS.
    RouteCache routes(RouteOptions{Seconds(5), pki.Path("ca.pem")});
    auto client = NewRelay(relay.Base(), routes, Seconds(10));
    EXPECT_EQ(routes.RouteText(), "direct");
    auto a = client->PairStart("k", "n");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->pairCode, "C0DE");
  }
  // Runs once with the authority that signed nothing and once with no CA file given; neither may
  // trust the relay's certificate.
  for (std::string ca : {pki.Path("other-ca.pem"), std::string()}) {
    RouteCache routes(RouteOptions{Seconds(5), ca});
    // Cleared so the emptiness check below covers only this round.
    relay.ClearRequests();
    auto client = NewRelay(relay.Base(), routes, Seconds(10));
    EXPECT_EQ(routes.RouteText(), "none reachable") << ca;
    auto a = client->PairStart("k", "n");
    ASSERT_FALSE(a) << ca;
    EXPECT_THAT(a.error().message(), HasSubstr("SSL")) << ca;
    // The relay records a request only after the TLS handshake succeeds, so an empty list means no
    // HTTP request got through.
    EXPECT_TRUE(relay.Requests().empty()) << "no request may pass an untrusted peer";
  }
}

TEST(Tls, HttpsTunnelsThroughTheHttpProxy) {
  if (!LocalProxy::Installed(LocalProxy::kHttp)) GTEST_SKIP() << "tinyproxy is not installed";
  ClearProxyVars();
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  FakeRelay relay(pki.Path("server.pem"), pki.Path("server.key"));
  relay.Handle("/v1/health", FakeRelay::Status(204));
  LocalProxy proxy(LocalProxy::kHttp);
  // HTTPS_PROXY, because the relay's base URL is https.
  setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);

  HttpTransport transport(HttpTransport::Rule::SystemProxy, pki.Path("ca.pem"));
  EXPECT_EQ(ProbeHealth(transport, relay.Base(), Seconds(10)).status, 204);
  // tinyproxy logs the CONNECT it uses to tunnel TLS.
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT"));
  // Cleared again here because this test has no fixture TearDown to do it.
  ClearProxyVars();
}

}  // namespace
}  // namespace sv
