// The REST front door in this process, against a real nats-server, the broker's verify
// endpoint (or a scripted one) and the demo scan worker; libcurl and raw sockets are the
// clients.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "http_fixture.hpp"
#include "log_capture.hpp"
#include "test_certificates.hpp"

namespace {

using namespace qmtest;
using namespace std::chrono_literals;

constexpr const char* kLocalUser = "local-user";
constexpr const char* kLocalPassword = "local-secret";
constexpr const char* kVerifyUser = "verify-user";
constexpr const char* kVerifyPassword = "verify-secret";
constexpr size_t kPayloadCap = 65536;

// The auth cache's clock, moved forward by the tests that age grants.
std::atomic<int64_t> s_now_ms{1000000};
int64_t s_fake_clock() { return s_now_ms.load(); }

// {"pad":"xx..."} of exactly `size` bytes.
std::string s_request_of_size(size_t size) { return "{\"pad\":\"" + std::string(size - 10, 'x') + "\"}"; }

std::string s_scan_reply(const std::string& payload) {
  return R"({"ReturnCode":0,"size":)" + std::to_string(payload.size()) + R"(,"sha256":")" + sha256_hex(payload) +
         R"(","infected":false})";
}

DoorOptions s_door_options(std::function<void(gw_config_t&)> tweak) {
  DoorOptions options;
  options.local_users = {{kLocalUser, kLocalPassword}};
  options.tweak = std::move(tweak);
  return options;
}

// Every request on "qm.auth.verify" the server carries, whoever answers it.
class VerifyMonitor {
 public:
  explicit VerifyMonitor(const std::string& url)
      : login_(nats_login(url, CalloutEnv::kGatewayUser, CalloutEnv::kGatewayPassword)) {
    natsSubscription* raw = nullptr;
    natsConnection_SubscribeSync(&raw, login_.conn, "qm.auth.verify");
    sub_.reset(raw);
    natsConnection_Flush(login_.conn);
  }
  // The next request's body; "" when none comes within 10 s.
  std::string next() {
    natsMsg* raw = nullptr;
    if (natsSubscription_NextMsg(&raw, sub_.get(), 10000) != NATS_OK) return "";
    qm::nats_msg_ptr msg(raw);
    return std::string(natsMsg_GetData(raw), static_cast<size_t>(natsMsg_GetDataLength(raw)));
  }

 private:
  NatsLogin login_;
  qm::nats_subscription_ptr sub_;
};

class HttpDoorTest : public ::testing::Test {
 protected:
  ~HttpDoorTest() override {
    door_.reset();
    gw_auth_cache_set_clock_for_testing(nullptr);
    gw_http_frontend_set_inactivity_timeout_for_testing(0);
  }
  void open(std::function<void(gw_config_t&)> tweak = {}) {
    door_ = std::make_unique<HttpDoor>(env_.relay_config(), s_door_options(std::move(tweak)));
  }
  HttpRequest as_local() const { return door_->request(kLocalUser, kLocalPassword); }
  HttpRequest as_verify(const std::string& password = kVerifyPassword) const {
    return door_->request(kVerifyUser, password);
  }
  gw_auth_cache_result_t cached(const char* user, const char* password) {
    return gw_auth_cache_lookup(door_->cache(), user, password);
  }
  Child& broker() { return env_.callout().broker(); }

  LogCapture log_{QMLOG_TRACE};
  // The broker's own cache off: its verdicts are the credentials file's of the moment.
  HttpScanEnv env_{{{kVerifyUser, kVerifyPassword}},
                   {"--auth-cache-ttl-seconds", "0", "--auth-negative-cache-ttl-seconds", "0"}};
  std::unique_ptr<HttpDoor> door_;
};

struct StatusRow {
  const char* what;
  std::function<void(HttpRequest&)> change;
  long status;
  std::string body;
};

TEST_F(HttpDoorTest, EveryRowOfTheStatusTable) {
  open([](gw_config_t& cfg) {
    cfg.max_msg_size_bytes = kPayloadCap;
    cfg.relay_timeout_ms = 1500;
  });
  const std::string malformed = "malformed multipart body\n";
  const std::string missing_request = "missing 'request' multipart field\n";
  const std::string relay_failed = "upstream relay failed\n";
  const std::vector<StatusRow> rows = {
      {"GET", [](HttpRequest& r) { r.method = "GET"; r.fields.clear(); }, 405, "method not allowed\n"},
      {"PUT elsewhere: the method is checked first",
       [&](HttpRequest& r) { r.method = "PUT"; r.url = door_->url("/elsewhere"); }, 405, "method not allowed\n"},
      {"trailing slash", [&](HttpRequest& r) { r.url = door_->url("/vsi/"); }, 404, "not found\n"},
      {"other path", [&](HttpRequest& r) { r.url = door_->url("/vs"); }, 404, "not found\n"},
      {"JSON body", [](HttpRequest& r) { r.raw_body = "{}"; r.content_type = "application/json"; }, 415,
       "expected multipart/form-data\n"},
      {"no Content-Type", [](HttpRequest& r) { r.raw_body = "x"; }, 415, "expected multipart/form-data\n"},
      {"url-encoded form",
       [](HttpRequest& r) {
         r.raw_body = "request=%7B%22scan%22%3A1%7D";
         r.content_type = "application/x-www-form-urlencoded";
       },
       200, s_scan_reply("")},
      {"url-encoded extra field",
       [](HttpRequest& r) { r.raw_body = "request=%7B%7D&file=x"; r.content_type = "application/x-www-form-urlencoded"; },
       400, malformed},
      {"extra multipart field", [](HttpRequest& r) { r.fields.emplace_back("file", "x"); }, 400, malformed},
      {"field over its cap and an unknown one: the cap wins",
       [](HttpRequest& r) { r.fields = {{"file", "x"}, {"request", "{}"}, {"payload", test_payload(kPayloadCap + 1)}}; },
       413, "payload too large\n"},
      {"no request field", [](HttpRequest& r) { r.fields = {{"payload", "abc"}}; }, 400, missing_request},
      {"empty request field", [](HttpRequest& r) { r.fields = {{"request", ""}}; }, 400, missing_request},
      {"no credentials", [](HttpRequest& r) { r.basic.reset(); }, 401, ""},
      {"wrong password", [](HttpRequest& r) { r.basic = {{kVerifyUser, "wrong"}}; }, 401, ""},
      {"no X-Target-Service", [](HttpRequest& r) { r.target.clear(); }, 400, "missing X-Target-Service\n"},
      {"worker slower than the relay waits", [](HttpRequest& r) { r.fields = {{"request", R"({"delay_ms":4000})"}}; },
       502, relay_failed},
      {"quarantine address without a worker", [](HttpRequest& r) { r.target = "qm-av-quarantine_scan"; }, 502,
       relay_failed},
      {"empty payload field", [](HttpRequest& r) { r.fields.emplace_back("payload", ""); }, 200, s_scan_reply("")},
  };
  const std::string challenge = "Basic realm=\"quillmere-av-scangateway\"";
  for (const StatusRow& row : rows) {
    HttpRequest request = as_local();
    row.change(request);
    const HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, row.status) << row.what;
    EXPECT_EQ(response.body, row.body) << row.what;
    EXPECT_EQ(response.www_authenticate, row.status == 401 ? challenge : "") << row.what;
    if (row.status == 200) {
      EXPECT_EQ(response.content_type, "application/json") << row.what;
    }
  }
  EXPECT_TRUE(log_.contains("subject rewrite 'qm-av-quarantine_scan' -> 'qm-av-quarantine.scan'"));
  EXPECT_TRUE(log_.contains("rejecting non-multipart request (content-type=(absent))"));
}

TEST_F(HttpDoorTest, FieldsUpToTheirCapsAreRelayedOneByteMoreIs413) {
  open([](gw_config_t& cfg) { cfg.max_msg_size_bytes = kPayloadCap; });
  HttpDoor uncapped(env_.relay_config(), s_door_options([](gw_config_t& cfg) { cfg.max_msg_size_bytes = 0; }));
  struct {
    std::string url, request, payload;
    long status;
  } const rows[] = {
      {door_->url(), s_request_of_size(1048576), "", 200},
      {door_->url(), s_request_of_size(1048577), "", 413},
      {door_->url(), "{}", test_payload(kPayloadCap), 200},
      {door_->url(), "{}", test_payload(kPayloadCap + 1), 413},
      {uncapped.url(), "{}", test_payload(3 * 1048576 + 7), 200},
  };
  for (const auto& row : rows) {
    HttpRequest request = as_local();
    request.url = row.url;
    request.fields = {{"request", row.request}, {"payload", row.payload}};
    const HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, row.status) << row.request.size() << "+" << row.payload.size();
    if (row.status == 200) {
      EXPECT_EQ(response.body, s_scan_reply(row.payload));
    }
  }
}

TEST_F(HttpDoorTest, LocalUserNeedsNoNatsAndNoCacheEntry) {
  open();
  VerifyMonitor monitor(env_.callout().url());
  EXPECT_EQ(http_send(as_local()).status, 200);
  EXPECT_EQ(http_send(as_verify()).status, 200);
  // The first verify request on the wire is the second caller's.
  EXPECT_EQ(json_member(monitor.next(), "user"), kVerifyUser);
  EXPECT_EQ(cached(kLocalUser, kLocalPassword), GW_AUTH_CACHE_MISS);
  EXPECT_EQ(cached(kVerifyUser, kVerifyPassword), GW_AUTH_CACHE_GRANT);
  EXPECT_TRUE(log_.contains("auth GRANT user=local-user via=local"));
  EXPECT_TRUE(log_.contains("auth GRANT user=verify-user via=nats backend=file"));
  EXPECT_EQ(http_send(door_->request("", kLocalPassword)).status, 401);
  EXPECT_TRUE(log_.contains("authenticate() called with empty credentials"));
}

TEST_F(HttpDoorTest, StaleGrantIsServedAtOnceWhileOneRefreshRuns) {
  gw_auth_cache_set_clock_for_testing(s_fake_clock);
  open();
  VerifyMonitor monitor(env_.callout().url());
  ASSERT_EQ(http_send(as_verify()).status, 200);
  EXPECT_EQ(json_member(monitor.next(), "revalidate"), "<absent>");
  s_now_ms += 61000;  // past half of the 120 s grant
  ASSERT_EQ(cached(kVerifyUser, kVerifyPassword), GW_AUTH_CACHE_GRANT_STALE);

  // With the auth service held, every stale hit is still answered at once.
  broker().signal(SIGSTOP);
  std::vector<std::future<long>> callers;
  for (int i = 0; i < 6; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return http_send(as_verify()).status; }));
  for (auto& caller : callers) EXPECT_EQ(caller.get(), 200);
  EXPECT_EQ(json_member(monitor.next(), "revalidate"), "true");
  EXPECT_EQ(log_.count("refresh dispatched user=verify-user"), 1u);
  broker().signal(SIGCONT);

  EXPECT_TRUE(log_.wait_for("refresh GRANTED user=verify-user", 10s)) << log_.text();
  EXPECT_EQ(cached(kVerifyUser, kVerifyPassword), GW_AUTH_CACHE_GRANT);
  EXPECT_EQ(log_.count("refresh dispatched"), 1u);
}

TEST_F(HttpDoorTest, DeniedRefreshRevokesTheGrant) {
  gw_auth_cache_set_clock_for_testing(s_fake_clock);
  open();
  ASSERT_EQ(http_send(as_verify()).status, 200);
  write_file(env_.callout().credentials_path(),
             CalloutEnv::credentials_text({{kVerifyUser, "changed"},
                                           {HttpScanEnv::kWorkerUser, HttpScanEnv::kWorkerPassword}}));
  broker().signal(SIGHUP);
  ASSERT_TRUE(broker().wait_for_err("credential_store: reloaded", 10s)) << broker().err();

  s_now_ms += 61000;
  EXPECT_EQ(http_send(as_verify()).status, 200);  // still served; the refresh learns the news
  ASSERT_TRUE(log_.wait_for("refresh DENIED user=verify-user — invalidating cache", 10s)) << log_.text();
  EXPECT_EQ(cached(kVerifyUser, kVerifyPassword), GW_AUTH_CACHE_MISS);
  EXPECT_EQ(http_send(as_verify()).status, 401);
  EXPECT_EQ(cached(kVerifyUser, kVerifyPassword), GW_AUTH_CACHE_DENY);
}

TEST_F(HttpDoorTest, AuthServiceOutageDeniesWithoutPoisoningTheCache) {
  open();
  broker().signal(SIGSTOP);
  EXPECT_EQ(http_send(as_verify()).status, 401);
  broker().signal(SIGCONT);
  EXPECT_TRUE(log_.contains("auth DENY user=verify-user via=nats (relay rc=-1, no reply — is authenticator running?)"));
  EXPECT_EQ(cached(kVerifyUser, kVerifyPassword), GW_AUTH_CACHE_MISS);
  EXPECT_EQ(http_send(as_verify()).status, 200);
}

// A door on a plain server (no logins to decide) with a demo worker; callers are local
// users unless a scripted verify endpoint answers for them.
class HttpDoorPlain : public ::testing::Test {
 protected:
  HttpDoorPlain() { env_.start_worker("scan"); }
  ~HttpDoorPlain() override {
    door_.reset();
    gw_auth_cache_set_clock_for_testing(nullptr);
    gw_http_frontend_set_inactivity_timeout_for_testing(0);
  }
  void open(std::function<void(gw_config_t&)> tweak = {}) {
    door_ = std::make_unique<HttpDoor>(env_.relay_config(), s_door_options(std::move(tweak)));
  }
  HttpRequest as_local() const { return door_->request(kLocalUser, kLocalPassword); }
  // Answers "qm.auth.verify" with the reply set for the request's user; remembers requests.
  void script_verify(std::map<std::string, std::string> replies) {
    std::lock_guard<std::mutex> guard(mu_);
    replies_ = std::move(replies);
    if (verify_sub_) return;
    natsSubscription* raw = nullptr;
    ASSERT_EQ(natsConnection_Subscribe(&raw, env_.nc(), "qm.auth.verify", on_verify, this), NATS_OK);
    verify_sub_.reset(raw);
    natsConnection_Flush(env_.nc());
  }
  std::vector<std::string> verify_requests() {
    std::lock_guard<std::mutex> guard(mu_);
    return requests_;
  }
  // A scan request of `bytes`, sent byte by byte at the given pace.
  static std::string raw_request(const std::string& body, const std::string& content_type) {
    return "POST /vsi HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Target-Service: scan\r\n"
           "Authorization: Basic bG9jYWwtdXNlcjpsb2NhbC1zZWNyZXQ=\r\nContent-Type: " +
           content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  LogCapture log_{QMLOG_TRACE};
  ScanEnv env_;
  std::unique_ptr<HttpDoor> door_;

 private:
  static void on_verify(natsConnection* nc, natsSubscription*, natsMsg* raw, void* closure) {
    qm::nats_msg_ptr msg(raw);
    auto* self = static_cast<HttpDoorPlain*>(closure);
    const std::string body(natsMsg_GetData(raw), static_cast<size_t>(natsMsg_GetDataLength(raw)));
    std::lock_guard<std::mutex> guard(self->mu_);
    self->requests_.push_back(body);
    const auto reply = self->replies_.find(json_member(body, "user"));
    if (reply != self->replies_.end())
      natsConnection_PublishString(nc, natsMsg_GetReply(raw), reply->second.c_str());
  }

  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> requests_;
  qm::nats_subscription_ptr verify_sub_;
};

TEST_F(HttpDoorPlain, VerifyRepliesDecideAndOnlyDeliberateOnesAreCached) {
  open();
  script_verify({{"granted", R"({"ok":true,"backend":"ldap"})"},
                 {"empty-object", "{}"},
                 {"string-ok", R"({"ok":"true"})"},
                 {"garbage", "not json"},
                 {"refused", R"({"ok":false,"reason":"locked","backend":"ldap"})"},
                 {"blank-password", R"({"ok":true})"}});
  struct {
    const char* user;
    const char* password;
    long status;
    gw_auth_cache_result_t cached;
    const char* log;
  } const rows[] = {
      {"granted", "pw", 200, GW_AUTH_CACHE_GRANT, "auth GRANT user=granted via=nats backend=ldap"},
      {"empty-object", "pw", 401, GW_AUTH_CACHE_DENY, "auth DENY user=empty-object via=nats backend=(unknown) reason=(none)"},
      {"string-ok", "pw", 401, GW_AUTH_CACHE_DENY, "auth DENY user=string-ok via=nats"},
      {"garbage", "pw", 401, GW_AUTH_CACHE_MISS, "(unparseable reply — treating as deny but NOT poisoning cache)"},
      {"refused", "pw", 401, GW_AUTH_CACHE_DENY, "auth DENY user=refused via=nats backend=ldap reason=locked"},
      {"blank-password", "", 200, GW_AUTH_CACHE_GRANT, "auth GRANT user=blank-password via=nats backend=(unknown)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(http_send(door_->request(row.user, row.password)).status, row.status) << row.user;
    EXPECT_EQ(gw_auth_cache_lookup(door_->cache(), row.user, row.password), row.cached) << row.user;
    EXPECT_TRUE(log_.contains(row.log)) << row.user;
  }
  const std::vector<std::string> seen = verify_requests();
  ASSERT_EQ(seen.size(), std::size(rows));
  EXPECT_EQ(seen.front(), R"({"user":"granted","password":"pw","method":"basic"})");
  EXPECT_EQ(json_member(seen.back(), "password"), "");
}

TEST_F(HttpDoorPlain, UnreadableRefreshReplyRevokesTheGrant) {
  gw_auth_cache_set_clock_for_testing(s_fake_clock);
  open();
  script_verify({{"flaky", R"({"ok":true})"}});
  ASSERT_EQ(http_send(door_->request("flaky", "pw")).status, 200);
  script_verify({{"flaky", "<html>"}});
  s_now_ms += 61000;
  EXPECT_EQ(http_send(door_->request("flaky", "pw")).status, 200);
  ASSERT_TRUE(log_.wait_for("refresh DENIED user=flaky", 10s)) << log_.text();
  EXPECT_EQ(gw_auth_cache_lookup(door_->cache(), "flaky", "pw"), GW_AUTH_CACHE_MISS);
  EXPECT_EQ(json_member(verify_requests().back(), "revalidate"), "true");
}

TEST_F(HttpDoorPlain, BinaryReplyIsDroppedAndItsStagedCopyRemoved) {
  open();
  const std::string payload = test_payload(700000);
  HttpRequest request = as_local();
  request.fields = {{"request", R"({"echo":true})"}, {"payload", payload}};
  const HttpResponse response = http_send(request);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(json_member(response.body, "sha256"), sha256_hex(payload));
  EXPECT_NE(json_member(response.body, "_kv_key"), "<absent>");  // the worker's JSON as it came
  EXPECT_TRUE(env_.bucket_keys().empty());
}

TEST_F(HttpDoorPlain, TlsFromPemFiles) {
  TempDir dir;
  const TestCertificates certs = make_test_certificates(dir, "qmtest http CA");
  open([&](gw_config_t& cfg) {
    cfg.http_tls_cert = certs.cert_file;
    cfg.http_tls_key = certs.key_file;
  });
  HttpRequest request = as_local();
  request.ca_file = certs.ca_file;
  const HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 200) << curl_easy_strerror(response.curl);
  EXPECT_EQ(response.body, s_scan_reply(""));
  request.ca_file.clear();  // the system's CAs do not know ours
  EXPECT_EQ(http_send(request).curl, CURLE_PEER_FAILED_VERIFICATION);
  request.url = "http://127.0.0.1:" + std::to_string(door_->port()) + "/vsi";
  EXPECT_NE(http_send(request).status, 200);
  EXPECT_TRUE(log_.contains(" [TLS] path=/vsi backlog=65535 requested, capped by net.core.somaxconn"));
  EXPECT_FALSE(log_.contains("is not the first option"));
}

TEST_F(HttpDoorPlain, StartRefusesHalfOrBrokenTlsAndABusyPort) {
  TempDir dir;
  const TestCertificates certs = make_test_certificates(dir, "qmtest http CA");
  write_file(dir.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  open();  // holds a port
  struct {
    qm::opt_string cert, key;
    int port;
    const char* log;
  } const rows[] = {
      {certs.cert_file, std::nullopt, 0, "HTTP_TLS_CERT and HTTP_TLS_KEY must be set together; refusing to start"},
      {std::nullopt, certs.key_file, 0, "HTTP_TLS_CERT and HTTP_TLS_KEY must be set together; refusing to start"},
      {dir.file("absent.pem"), certs.key_file, 0, "http_frontend: could not load TLS cert or key"},
      {dir.file("garbage.pem"), certs.key_file, 0, "(tls=yes) — port in use? cert/key malformed?"},
      {std::nullopt, std::nullopt, door_->port(), "(tls=no) — port in use? cert/key malformed?"},
      {std::nullopt, std::nullopt, 70000, "MHD_start_daemon failed on port 70000 (tls=no)"},
  };
  const gw_config_t relay_cfg = env_.relay_config();
  relay_ptr relay(gw_nats_relay_create(&relay_cfg));
  const std::string creds_path = dir.file("creds.conf");
  write_file(creds_path, "");
  qm::c_ptr<gw_credential_store_t, gw_credential_store_free> creds(gw_credential_store_load(creds_path.c_str()));
  for (const auto& row : rows) {
    gw_config_t cfg;
    cfg.http_tls_cert = row.cert;
    cfg.http_tls_key = row.key;
    cfg.http_listen_port = row.port != 0 ? row.port : free_port();
    qm::c_ptr<gw_http_frontend_t, gw_http_frontend_destroy> fe(
        gw_http_frontend_create(&cfg, creds.get(), relay.get(), nullptr));
    EXPECT_EQ(gw_http_frontend_start(fe.get()), -1) << row.log;
    EXPECT_TRUE(log_.contains(row.log)) << row.log;
  }
  EXPECT_EQ(gw_http_frontend_create(&relay_cfg, nullptr, relay.get(), nullptr), nullptr);
  EXPECT_TRUE(log_.contains("http_frontend: create called with NULL dependency"));
  EXPECT_TRUE(log_.contains("cannot open " + dir.file("absent.pem")));
}

TEST_F(HttpDoorPlain, QuiesceRefusesNewConnectionsAndAnswersTheOneInFlight) {
  open();
  HttpRequest slow = as_local();
  slow.fields = {{"request", R"({"delay_ms":1500})"}};
  auto in_flight = std::async(std::launch::async, [&] { return http_send(slow); });
  ASSERT_TRUE(log_.wait_for("http_frontend: relay user=local-user", 10s));
  gw_http_frontend_stop_accepting(door_->frontend());
  EXPECT_EQ(http_send(as_local()).curl, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(in_flight.get().status, 200);
  EXPECT_TRUE(log_.contains("stopped accepting new connections — in-flight requests still draining"));

  gw_http_frontend_stop(door_->frontend());
  EXPECT_TRUE(log_.contains("http_frontend: stopped"));
  ASSERT_EQ(gw_http_frontend_start(door_->frontend()), 0);
  ASSERT_EQ(gw_http_frontend_start(door_->frontend()), 0);  // already running
  EXPECT_EQ(http_send(as_local()).status, 200);
  gw_http_frontend_destroy(nullptr);
}

TEST_F(HttpDoorPlain, SilentConnectionsAreClosedLongScansAreNot) {
  gw_http_frontend_set_inactivity_timeout_for_testing(1);
  open();
  RawClient silent(door_->port());
  EXPECT_TRUE(silent.closed_within(15s));
  HttpRequest long_scan = as_local();
  long_scan.fields = {{"request", R"({"delay_ms":2500})"}};
  EXPECT_EQ(http_send(long_scan).status, 200);
}

TEST_F(HttpDoorPlain, BadInputIsAnsweredOrClosedAndLeavesNothingBehind) {
  open();
  ASSERT_EQ(http_send(as_local()).status, 200);
  const int threads = thread_count();
  const std::string boundary(70, 'b');
  const std::string part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n{}\r\n";
  std::string tiny_parts;
  for (int i = 0; i < 10000; ++i) tiny_parts += "--QmB\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  const std::string multipart_b = "multipart/form-data; boundary=QmB";
  struct {
    const char* what;
    std::string bytes;
    const char* answer;  // the status line's start; "" when a close is enough
  } const rows[] = {
      {"body ends inside a part",
       raw_request("--QmB\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n{\"scan\":1}", multipart_b),
       "HTTP/1.1 400"},
      {"70-character boundary", raw_request(part + "--" + boundary + "--\r\n", "multipart/form-data; boundary=" + boundary),
       "HTTP/1.1 200"},
      {"10,000 tiny parts", raw_request(tiny_parts + "--QmB--\r\n", multipart_b), "HTTP/1.1 400"},
      {"binary garbage as multipart", raw_request(test_payload(100000), multipart_b), "HTTP/1.1 400"},
      {"64 KiB header block",
       "POST /vsi HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65536, 'h') + "\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 4"},
      {"binary garbage instead of HTTP", test_payload(4096), ""},
  };
  for (const auto& row : rows) {
    RawClient client(door_->port());
    client.send(row.bytes);
    const std::string answer = client.read_until_close(30s);
    EXPECT_TRUE(client.closed_within(0ms)) << row.what;
    EXPECT_EQ(answer.substr(0, strlen(row.answer)), row.answer) << row.what << ": " << answer.substr(0, 200);
  }
  // A body cut short by the client going away.
  {
    RawClient client(door_->port());
    const std::string cut = raw_request(part, multipart_b);
    client.send(cut.substr(0, cut.size() - 5));
  }
  EXPECT_EQ(http_send(as_local()).status, 200);
  EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; }, 10s)) << thread_count() << " > " << threads;
}

TEST_F(HttpDoorPlain, SlowClientHoldsOnlyItsOwnConnection) {
  gw_http_frontend_set_inactivity_timeout_for_testing(2);
  open();
  ASSERT_EQ(http_send(as_local()).status, 200);
  const int threads = thread_count();
  RawClient slow(door_->port());
  const std::string head = "POST /vsi HTTP/1.1\r\n";
  for (size_t i = 0; i < 5; ++i) {  // a byte a second: never silent for the whole time-out
    ASSERT_TRUE(slow.send(head.substr(i, 1))) << "cut after " << i << " bytes";
    EXPECT_EQ(http_send(as_local()).status, 200);
    std::this_thread::sleep_for(1s);  // the client's pace, not a wait for the server
  }
  EXPECT_FALSE(slow.closed_within(0ms));
  EXPECT_TRUE(slow.closed_within(15s));  // then silent: closed
  EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; }, 10s)) << thread_count() << " > " << threads;
}

}  // namespace
