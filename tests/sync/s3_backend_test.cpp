// The S3 back-end: the signing steps offline, then whole requests against a local stand-in
// whose signature check is botocore's, not ours.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "lib/json.h"
#include "support/run_task.h"
#include "sync/http_client.h"
#include "sync/s3_backend.h"
#include "sync/s3_stub.h"

namespace hv {
namespace {

using Clock = std::chrono::system_clock;
// 2025-01-02 03:04:05 UTC.
const Clock::time_point kNow = Clock::from_time_t(1735787045);
// The SHA-256 of zero bytes, written out so that the GET test does not take its expected value
// from the project's own hash function.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Passing nullopt leaves the bucket or the password unset, whereas an empty string sets it to an
// empty value. The refusal cases rely on the difference: an empty secret gets past the secret
// check and reaches the endpoint check. The region stays unset unless a test fills it in.
SyncConfig s3_config(std::string endpoint, std::optional<std::string> bucket = "vaults",
                     std::optional<std::string> secret = "SECRET") {
  SyncConfig c;
  c.provider = "s3";
  c.endpoint = std::move(endpoint);
  c.username = "AKID";
  c.bucket = std::move(bucket);
  if (secret) c.password = secure_copy(*secret);
  return c;
}

// Turns either outcome into one string, so that a test can compare it directly or stream it into a
// failure message. For a download "(success)" covers both a blob and no vault.
template <class T>
std::string error_of(const AppResult<T>& r) {
  return r ? std::string("(success)") : r.error().display();
}

// Keeps the order of the headers, since the tests compare the order of sending as well as the
// names.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

// Follows one GET through each signing step. With a fixed time every intermediate text is known in
// full, so a failing line points to the step that changed.
TEST(S3Signing, GetCarriesTheEmptyPayloadHashAndTheStepsAsWritten) {
  auto r = sign_s3_request(s3_config("http://127.0.0.1:9000"), "GET", {}, kNow);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->url, "http://127.0.0.1:9000/vaults/halvaran-vault.enc");
  EXPECT_EQ(r->host, "127.0.0.1:9000");
  EXPECT_EQ(r->amz_date, "20250102T030405Z");
  EXPECT_EQ(r->payload_hash, kEmptyHash);
  // The parts are method, path, an empty query line, the headers in alphabetical order, a blank
  // line, the list of signed names and the payload hash. The hash appears twice, as a header value
  // and as the last line, hence the two {0}.
  EXPECT_EQ(r->canonical_request, fmt::format("GET\n/vaults/halvaran-vault.enc\n\nhost:127.0.0.1:9000\n"
                                              "x-amz-content-sha256:{0}\nx-amz-date:20250102T030405Z\n\n"
                                              "host;x-amz-content-sha256;x-amz-date\n{0}",
                                              kEmptyHash));
  // The second stage holds only the hash of the canonical request, so any change to that text
  // changes the signature. The date in the scope is the day part of the full time stamp.
  EXPECT_EQ(r->string_to_sign, fmt::format("AWS4-HMAC-SHA256\n20250102T030405Z\n20250102/us-east-1/s3/aws4_request\n{}",
                                           sha256_hex(r->canonical_request)));
  EXPECT_TRUE(r->authorization.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20250102/us-east-1/s3/aws4_request, "
                                           "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="))
      << r->authorization;
  // Only the length of the signature is checked here: the fixed text plus 64 characters, the hex
  // form of an HMAC-SHA256. Whether its value is right is left to the servers further down, which
  // compute it themselves.
  EXPECT_EQ(r->authorization.size(), std::string_view("AWS4-HMAC-SHA256 Credential=AKID/20250102/us-east-1/s3/"
                                                      "aws4_request, SignedHeaders=host;x-amz-content-sha256;"
                                                      "x-amz-date, Signature=")
                                             .size() +
                                         64);
  EXPECT_EQ(names(r->headers), (std::vector<std::string>{"Host", "x-amz-date", "x-amz-content-sha256", "Authorization"}));
  EXPECT_EQ(r->headers[0].second, "127.0.0.1:9000");

  // A PUT hashes its body, and the last argument adds the condition for a first upload behind the
  // signing headers.
  auto put = sign_s3_request(s3_config("http://127.0.0.1:9000"), "PUT", as_bytes("blob"), kNow, true);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->payload_hash, sha256_hex("blob"));
  EXPECT_EQ(put->headers.back(), (std::pair<std::string, std::string>{"If-None-Match", "*"}));
}

// `url` is where the request goes and `host` is the value that gets signed. They are listed apart
// because a path in the endpoint shows up in both.
struct EndpointCase {
  const char* name;
  const char* endpoint;
  const char* url;
  const char* host;
  bool host_header;  // sent by us (a plain authority) or left to libcurl (a path)
};
class S3Endpoint : public ::testing::TestWithParam<EndpointCase> {};
TEST_P(S3Endpoint, HostAndUrl) {
  const auto& c = GetParam();
  auto r = sign_s3_request(s3_config(c.endpoint), "GET", {}, kNow);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->url, c.url);
  EXPECT_EQ(r->host, c.host);
  EXPECT_NE(r->canonical_request.find(fmt::format("\nhost:{}\n", c.host)), std::string::npos);
  // The signed path starts at the bucket for each endpoint in the table, including the one whose
  // URL has "/p" in front of it.
  EXPECT_NE(r->canonical_request.find("\n/vaults/halvaran-vault.enc\n"), std::string::npos);
  // The Host header comes first when it is sent, so looking at the first entry is enough. The
  // check for an empty list has to come before headers[0].
  bool sent = !r->headers.empty() && r->headers[0].first == "Host";
  EXPECT_EQ(sent, c.host_header);
  if (sent) {
    EXPECT_EQ(r->headers[0].second, c.host);
  }
}
INSTANTIATE_TEST_SUITE_P(
    EdgeList, S3Endpoint,
    ::testing::Values(
        EndpointCase{"Port", "http://h:9000", "http://h:9000/vaults/halvaran-vault.enc", "h:9000", true},
        EndpointCase{"DefaultPortKept", "https://h:443", "https://h:443/vaults/halvaran-vault.enc", "h:443", true},
        EndpointCase{"TrailingSlash", "http://h/", "http://h/vaults/halvaran-vault.enc", "h", true},
        EndpointCase{"TrailingSlashes", "http://h//", "http://h/vaults/halvaran-vault.enc", "h", true},
        EndpointCase{"Path", "http://h:1/p", "http://h:1/p/vaults/halvaran-vault.enc", "h:1/p", false},
        EndpointCase{"SecondScheme", "http://h://x", "http://h://x/vaults/halvaran-vault.enc", "h", true},
        EndpointCase{"OnlyTheMarker", "s3://h", "s3://h/vaults/halvaran-vault.enc", "h", true}),
    [](const auto& info) { return std::string(info.param.name); });

// An absent region falls back to us-east-1, but an empty one is used as it stands and leaves two
// slashes in a row in the scope. A bucket of one space counts as configured and goes into the URL
// unescaped, so signing succeeds and the HTTP client has to reject it.
TEST(S3Signing, RegionAbsentOrEmptyAndAWhiteSpaceBucket) {
  SyncConfig c = s3_config("http://h");
  auto absent = sign_s3_request(c, "GET", {}, kNow);
  ASSERT_TRUE(absent);
  EXPECT_NE(absent->string_to_sign.find("\n20250102/us-east-1/s3/aws4_request\n"), std::string::npos);
  c.region = "";
  auto empty = sign_s3_request(c, "GET", {}, kNow);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->string_to_sign.find("\n20250102//s3/aws4_request\n"), std::string::npos);
  EXPECT_NE(empty->authorization, absent->authorization);
  c.bucket = " ";
  auto blank = sign_s3_request(c, "GET", {}, kNow);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->url, "http://h/ /halvaran-vault.enc");
}

// The time is cut to whole seconds before signing: 900 milliseconds later the authorization is the
// same, one second later it differs. The start time has no fraction, so the 900 milliseconds
// cannot carry into the next second. The last request shows that the secret takes part as well.
TEST(S3Signing, EqualInputsGiveAnEqualAuthorization) {
  auto a = sign_s3_request(s3_config("http://h"), "PUT", as_bytes("x"), kNow);
  auto b = sign_s3_request(s3_config("http://h"), "PUT", as_bytes("x"), kNow + std::chrono::milliseconds(900));
  auto later = sign_s3_request(s3_config("http://h"), "PUT", as_bytes("x"), kNow + std::chrono::seconds(1));
  auto other_secret = sign_s3_request(s3_config("http://h", "vaults", "S2"), "PUT", as_bytes("x"), kNow);
  ASSERT_TRUE(a && b && later && other_secret);
  EXPECT_EQ(a->authorization, b->authorization);
  EXPECT_NE(a->authorization, later->authorization);
  EXPECT_NE(a->authorization, other_secret->authorization);
}

struct RefusalCase {
  const char* name;
  SyncConfig config;
  const char* message;
};
// Takes the configuration by value and returns the changed copy, so a table entry can be built in
// a single expression. The lambdas must not capture anything, or they would not convert to the
// function pointer.
SyncConfig with(SyncConfig c, void (*change)(SyncConfig&)) {
  change(c);
  return c;
}
class S3Refusal : public ::testing::TestWithParam<RefusalCase> {};
// Signing itself refuses these configurations, so no request exists that could be sent. The kind
// is compared too, because callers can tell errors apart by it.
TEST_P(S3Refusal, BeforeAnyNetwork) {
  auto r = sign_s3_request(GetParam().config, "GET", {}, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(r.error().display(), GetParam().message);
}
constexpr const char* kControl = "S3: the access key or region contains a control character";
// The checks run in a fixed order: bucket, secret, scheme, control characters. Each early case
// breaks a later rule as well, so the message shows which check came first; "h" without a bucket
// or secret reports the bucket. DEL (0x7f) counts as a control character, and a tab in the host
// gives the same message as one in the region. The NUL case needs the explicit length 3, because a
// plain literal would end at "a".
INSTANTIATE_TEST_SUITE_P(
    Order, S3Refusal,
    ::testing::Values(
        RefusalCase{"NothingReportsTheBucket", s3_config("h", std::nullopt, std::nullopt), "S3: no bucket configured"},
        RefusalCase{"EmptyBucket", s3_config("h", "", std::nullopt), "S3: no bucket configured"},
        RefusalCase{"NoSecretBeforeEndpoint", s3_config("h", "b", std::nullopt), "S3: no secret key configured"},
        RefusalCase{"NoScheme", s3_config("h:9000/", "b", ""), "S3: endpoint needs http(s)://"},
        RefusalCase{"SchemeBeforeControl", with(s3_config("h"), [](SyncConfig& c) { c.region = "x\r\n"; }),
                    "S3: endpoint needs http(s)://"},
        RefusalCase{"RegionCrLf",
                    with(s3_config("http://h"), [](SyncConfig& c) { c.region = "x\r\nX-Injected: 1"; }), kControl},
        RefusalCase{"RegionNul", with(s3_config("http://h"), [](SyncConfig& c) { c.region = std::string("a\0b", 3); }),
                    kControl},
        RefusalCase{"UsernameLf", with(s3_config("http://h"), [](SyncConfig& c) { c.username = "AK\n\nGET / HTTP/1.1"; }),
                    kControl},
        RefusalCase{"UsernameDel", with(s3_config("http://h"), [](SyncConfig& c) { c.username = "AK\x7f"; }), kControl},
        RefusalCase{"HostTab", s3_config("http://h\tx"), kControl}),
    [](const auto& info) { return std::string(info.param.name); });

// The stand-in of tests/fixtures/s3_sigv4_stub.py on a free port.
class S3Stub : public ::testing::Test {
 protected:
  // The helper fills in the port and the process handle, so config() is usable only after this has
  // run.
  void SetUp() override {
    test::start_s3_stub(tmp_.path(), "S3CRET", port_, server_);
  }
  // gtest calls this even after a fatal failure in SetUp or in the test body, so the server does
  // not outlive its test.
  void TearDown() override { test::stop_daemon(server_); }

  SyncConfig config(std::string bucket = "vaults") const {
    return s3_config(fmt::format("http://127.0.0.1:{}", port_), std::move(bucket), "S3CRET");
  }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    if (!std::filesystem::exists(tmp_ / "requests.jsonl")) return out;
    std::istringstream in(test::read_text_file(tmp_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Headers are logged as an array of name and value pairs, not as an object, so their order and
  // any repeated name stay visible.
  static std::vector<std::string> header_names(const Json& request) {
    std::vector<std::string> out;
    for (const auto& h : request["headers"]) out.push_back(h[0]);
    return out;
  }

  // Members are destroyed in reverse order, so the process handle goes before the directory that
  // holds the server's log.
  test::TempDir tmp_{"halvaran-s3"};
  int port_ = 0;
  test::Daemon server_;
};

std::vector<std::uint8_t> blob_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(S3Stub, BotocoreAgreesOnGetPutAndAnEmptyRegion) {
  // The store is still empty. A missing vault is a success without a value, which is why the
  // result is checked first and the optional inside it second.
  auto missing = test::run_task(s3_download_vault(config()));
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->has_value());

  // The zero byte and 0xff would expose any step that treats the blob as text.
  std::vector<std::uint8_t> blob = {0, 1, 2, 0xff, 'v'};
  auto put = test::run_task(s3_upload_vault(config(), blob, false));
  ASSERT_TRUE(put) << error_of(put);
  auto got = test::run_task(s3_download_vault(config()));
  ASSERT_TRUE(got && got->has_value()) << error_of(got);
  EXPECT_EQ(**got, blob);

  SyncConfig empty_region = config();
  empty_region.region = "";
  auto again = test::run_task(s3_download_vault(empty_region));
  ASSERT_TRUE(again && again->has_value()) << error_of(again);

  auto seen = requests();
  // Four requests in order: GET, PUT, GET, and the GET with the empty region. The indexes below
  // depend on this order.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r["sig_ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["hash_ok"].get<bool>()) << r.dump();
  }
  // Ours are the three signing headers and Host; libcurl adds Accept, and Content-Length
  // on a PUT. Nothing else, and no header line of anyone's making.
  EXPECT_EQ(header_names(seen[0]),
            (std::vector<std::string>{"Host", "Accept", "x-amz-date", "x-amz-content-sha256", "Authorization"}));
  EXPECT_EQ(header_names(seen[1]), (std::vector<std::string>{"Host", "Accept", "x-amz-date", "x-amz-content-sha256",
                                                             "Authorization", "Content-Length"}));
  EXPECT_EQ(seen[0]["requestline"], "GET /vaults/halvaran-vault.enc HTTP/1.1");
  EXPECT_EQ(seen[1]["requestline"], "PUT /vaults/halvaran-vault.enc HTTP/1.1");
  EXPECT_EQ(seen[0]["headers"][0][1], fmt::format("127.0.0.1:{}", port_));
  // Entry 4 of a GET is Authorization, as the list above shows. The double slash confirms that the
  // empty region reached the server and was accepted as signed.
  EXPECT_NE(seen[3]["headers"][4][1].get<std::string>().find("//s3/aws4_request"), std::string::npos);
}

// The second half shows what a path in the endpoint does. The request line has "/prefix" and the
// Host header is the bare authority, while the signed text has the prefix in the host and not in
// the path. The server's own calculation therefore differs, and it answers 403 just as it does for
// a wrong secret.
TEST_F(S3Stub, AWrongSecretOrAPathInTheEndpointIsRefusedBy403) {
  SyncConfig wrong = config();
  wrong.password = secure_copy("not-it");
  auto r = test::run_task(s3_download_vault(wrong));
  EXPECT_EQ(error_of(r), "S3 403 Forbidden: <Error><Code>SignatureDoesNotMatch</Code></Error>");

  SyncConfig path = config();
  path.endpoint += "/prefix";
  auto p = test::run_task(s3_download_vault(path));
  EXPECT_EQ(error_of(p), "S3 403 Forbidden: <Error><Code>SignatureDoesNotMatch</Code></Error>");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["requestline"], "GET /prefix/vaults/halvaran-vault.enc HTTP/1.1");
  EXPECT_EQ(seen[1]["headers"][0][1], fmt::format("127.0.0.1:{}", port_));
}

// A line break in the region or user name could end the Authorization header and begin another
// header or request. Both the download and the upload must stop at signing, and the empty log
// proves that nothing was sent.
TEST_F(S3Stub, ControlCharactersNeverReachTheServer) {
  SyncConfig c = config();
  c.region = "x\r\nX-Injected: 1";
  EXPECT_EQ(error_of(test::run_task(s3_download_vault(c))), kControl);
  // Starts again from a fresh configuration, so that the user name alone causes the second
  // refusal.
  c = config();
  c.username = "AK\r\n\r\nGET /smuggled HTTP/1.1";
  EXPECT_EQ(error_of(test::run_task(s3_upload_vault(c, blob_of("v"), false))), kControl);
  EXPECT_TRUE(requests().empty());
}

// Unlike an empty bucket, which signing refuses, a single space gets as far as libcurl, and its
// verdict on the URL comes back as a network error.
TEST_F(S3Stub, AWhiteSpaceBucketIsTheClientsVerdict) {
  auto r = test::run_task(s3_download_vault(config(" ")));
  EXPECT_EQ(error_of(r), "Network error: URL using bad/illegal format or missing URL");
}

struct ScriptedCase {
  const char* name;
  const char* bucket;
  bool upload;
  bool first_upload;
  std::string message;  // empty: success
};
// The parameter comes from WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class S3Scripted : public S3Stub, public ::testing::WithParamInterface<ScriptedCase> {};
TEST_P(S3Scripted, Answer) {
  const auto& c = GetParam();
  std::string got = c.upload ? error_of(test::run_task(s3_upload_vault(config(c.bucket), blob_of("v"), c.first_upload)))
                             : error_of(test::run_task(s3_download_vault(config(c.bucket))));
  // A message takes one of three forms: empty for success, ending in "*" for a prefix, and
  // otherwise the exact text. The empty case must be tested first, since back() on an empty string
  // is undefined.
  if (c.message.empty()) EXPECT_EQ(got, "(success)");
  else if (c.message.back() == '*') EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 1))) << got;
  else EXPECT_EQ(got, c.message);
}
// A 404 is an error for an upload, although a download reads it as no vault. The "precond" bucket
// answers 412 only to a first upload; without the condition the same PUT succeeds. Error bodies
// are cut at 64 * 1024 = 65536 bytes, and bytes that are not UTF-8 become replacement characters,
// two in this case.
INSTANTIATE_TEST_SUITE_P(
    Stub, S3Scripted,
    ::testing::Values(
        ScriptedCase{"PutAnswered404Fails", "put404", true, false, "S3 404 Not Found: <Error><Code>NoSuchBucket</Code></Error>"},
        ScriptedCase{"FirstUploadAnswered412", "precond", true, true, "The sync storage holds a vault after all: sync again."},
        ScriptedCase{"LaterUploadSendsNoCondition", "precond", true, false, ""},
        ScriptedCase{"TimeTooSkewed", "skew", false, false,
                     "S3 403 Forbidden: <Error><Code>RequestTimeTooSkewed</Code></Error>"},
        ScriptedCase{"XmlDocumentUnchanged", "xml403", false, false,
                     "S3 403 Forbidden: <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                     "<Message>Access Denied</Message></Error>"},
        ScriptedCase{"NonUtf8Body", "badutf8", false, false, "S3 500 Internal Server Error: bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        ScriptedCase{"ErrorBodyCutAt64KiB", "bigerror", false, false, "S3 400 Bad Request: " + std::string(64 * 1024, 'e')},
        ScriptedCase{"TwoHundredThatBreaksOff", "breakoff", false, false, "Network error: *"},
        // The status decides before the body's end: a 404 is no vault, a 412 a vault that
        // appeared, and any other status keeps its text with a body that counts as empty.
        ScriptedCase{"NotFoundThatBreaksOffIsNone", "gone404cut", false, false, ""},
        ScriptedCase{"FirstUploadAnswered412ThatBreaksOff", "precondcut", true, true,
                     "The sync storage holds a vault after all: sync again."},
        ScriptedCase{"ForbiddenThatBreaksOff", "forbiddencut", false, false, "S3 403 Forbidden: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv

namespace hv {
namespace {

// A real S3 server that recomputes every signature: the npm package pinned in
// tests/sync/s3peer, installed into a cache outside the tree before the suite (its script
// only locates it here, and fails at once with the command to run when it is missing).
class S3rverPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = test::run_checked({"bash", std::string(HALVARAN_FIXTURES_DIR) + "/../sync/s3peer/install.sh"},
                                       {.timeout = std::chrono::seconds(60)});
    // The script prints the cache directory on its first line. Without a line break find() returns
    // npos, and substr() then takes the whole output.
    std::string cache = installed.out.substr(0, installed.out.find('\n'));
    port_ = test::free_tcp_port();
    // The store directory is created before the server is started on it. The last argument names
    // the one bucket that the tests expect to exist.
    std::filesystem::create_directories(tmp_ / "store");
    server_ = test::spawn_daemon({"node", cache + "/server.js", std::to_string(port_), (tmp_ / "store").string(), "vaults"},
                                 tmp_ / "server.log");
    // Waits up to 800 * 25 ms = 20 seconds for the port to accept and goes on as soon as it does.
    // If it never does, the assertion below prints the server's log.
    for (int i = 0; i < 800 && !test::port_accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(test::port_accepts(port_)) << test::read_text_file(tmp_ / "server.log");
  }
  void TearDown() override { test::stop_daemon(server_); }
  SyncConfig config(std::string bucket = "vaults", std::string secret = "S3RVER") const {
    SyncConfig c = s3_config(fmt::format("http://127.0.0.1:{}", port_), std::move(bucket), std::move(secret));
    // This server knows its own access key, so the default user of s3_config is replaced. The
    // secret stays a parameter for the test with a wrong one.
    c.username = "S3RVER";
    return c;
  }

  test::TempDir tmp_{"halvaran-s3rver"};
  int port_ = 0;
  test::Daemon server_;
};

// Runs the same round trip against a second, independent check of the signature. Error texts are
// compared by prefix and code only, because the rest of the XML is the server's own wording.
TEST_F(S3rverPeer, SignedRequestsPassAndItsRefusalsComeBack) {
  auto missing = test::run_task(s3_download_vault(config()));
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->has_value());

  std::vector<std::uint8_t> blob(100'000);
  // Multiplying by 31 and keeping the low byte visits all 256 values before repeating, since 31 is
  // odd: index 9 gives 279 - 256 = 23. Lost or shifted bytes would show in the comparison.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31);
  auto put = test::run_task(s3_upload_vault(config(), blob, false));
  ASSERT_TRUE(put) << put.error().display();
  auto got = test::run_task(s3_download_vault(config()));
  ASSERT_TRUE(got && got->has_value()) << error_of(got);
  EXPECT_EQ(**got, blob);

  std::string wrong = error_of(test::run_task(s3_download_vault(config("vaults", "not-the-secret"))));
  EXPECT_TRUE(wrong.starts_with("S3 403 Forbidden: ")) << wrong;
  EXPECT_NE(wrong.find("SignatureDoesNotMatch"), std::string::npos) << wrong;

  // The signature is valid here and only the bucket is unknown, so the 404 has to come back as an
  // error with the server's code and not as a missing vault.
  std::string no_bucket = error_of(test::run_task(s3_upload_vault(config("no-such-bucket"), blob, false)));
  EXPECT_TRUE(no_bucket.starts_with("S3 404 Not Found: ")) << no_bucket;
  EXPECT_NE(no_bucket.find("NoSuchBucket"), std::string::npos) << no_bucket;
}

}  // namespace
}  // namespace hv
