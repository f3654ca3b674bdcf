// What the storage back-ends share: the blob's location on each kind of storage, the two
// hashes against their standards' vectors, the HTTP client against a local server, and
// the synchronisation answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "sync/http_client.h"
#include "sync/s3_backend.h"
#include "sync/sftp_backend.h"
#include "sync/sync_outcome.h"
#include "sync/webdav_backend.h"

namespace hv {
namespace {

// Checks pure helpers against tables of literal results, and the HTTP client against what really
// reaches a socket. In the table suites a case struct feeds one shared test body, and its name
// field becomes the test's suffix. The client tests that need an answer run on a fixture that
// starts a Python echo process and read back the JSON it returns, so they assert on the request as
// it was received. The two tests that expect a send to fail use no server.
SyncConfig with_endpoint(std::string endpoint) {
  SyncConfig c;
  c.provider = "webdav";
  c.endpoint = std::move(endpoint);
  return c;
}
// Takes an optional so that the table can tell a path that is absent from one that is present but
// empty.
SyncConfig with_remote_path(std::optional<std::string> p) {
  SyncConfig c;
  c.provider = "sftp";
  c.remote_path = std::move(p);
  return c;
}

struct UrlCase {
  const char* name;
  const char* endpoint;
  const char* url;
};
class WebdavVaultUrl : public ::testing::TestWithParam<UrlCase> {};
TEST_P(WebdavVaultUrl, EndsInOneSlashAndTheObjectName) {
  EXPECT_EQ(webdav_vault_url(with_endpoint(GetParam().endpoint)), GetParam().url);
}
INSTANTIATE_TEST_SUITE_P(
    EdgeList, WebdavVaultUrl,
    ::testing::Values(UrlCase{"NoTrailingSlash", "https://dav.example/f", "https://dav.example/f/halvaran-vault.enc"},
                      UrlCase{"OneTrailingSlash", "https://dav.example/f/", "https://dav.example/f/halvaran-vault.enc"},
                      UrlCase{"DoubleSlash", "https://dav.example/f//", "https://dav.example/f/halvaran-vault.enc"},
                      UrlCase{"SpacesKept", " https://d/f/ ", " https://d/f/ /halvaran-vault.enc"},
                      UrlCase{"Empty", "", "/halvaran-vault.enc"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
  const char* name;
  std::optional<std::string> remote_path;
  const char* dir;
  const char* path;
};
class SftpVaultPath : public ::testing::TestWithParam<PathCase> {};
// Folder and path are checked on the same configuration because they must agree. When the folder
// is ".", the path is the bare object name, without a "./" in front.
TEST_P(SftpVaultPath, FolderAndPath) {
  SyncConfig c = with_remote_path(GetParam().remote_path);
  EXPECT_EQ(sftp_vault_dir(c), GetParam().dir);
  EXPECT_EQ(sftp_vault_path(c), GetParam().path);
}
// White space, including the no-break space, has to go before the trailing slashes: "  sync/ "
// becomes "sync/" and then "sync", while the other order would find no slash at the end and leave
// "sync/". A path with nothing left after this, even "/", means "." and not the root folder.
INSTANTIATE_TEST_SUITE_P(
    EdgeList, SftpVaultPath,
    ::testing::Values(PathCase{"Absent", std::nullopt, ".", "halvaran-vault.enc"},
                      PathCase{"Empty", "", ".", "halvaran-vault.enc"},
                      PathCase{"WhiteSpaceOnly", " \t\u00a0", ".", "halvaran-vault.enc"},
                      PathCase{"Slash", "/", ".", "halvaran-vault.enc"},
                      PathCase{"Slashes", "///", ".", "halvaran-vault.enc"},
                      PathCase{"Dot", ".", ".", "halvaran-vault.enc"},
                      PathCase{"SpacesAndTrailingSlash", "  sync/ ", "sync", "sync/halvaran-vault.enc"},
                      PathCase{"Absolute", "/srv/vault/", "/srv/vault", "/srv/vault/halvaran-vault.enc"},
                      PathCase{"Relative", "a/b", "a/b", "a/b/halvaran-vault.enc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256Hex, StandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes fit one 64-byte block, but the padding byte and the 8-byte length do not fit
  // after them (56 + 9 = 65), so the padding spills into a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15,625 blocks of 64, so the padding forms a block of its own after
  // a long run of full ones.
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Key and data are std::string because several vectors are runs of raw bytes built by count, not
// readable text.
struct HmacCase {
  const char* name;
  std::string key;
  std::string data;
  const char* mac;  // hex; a shorter one is a prefix (the truncated case)
};
class HmacSha256 : public ::testing::TestWithParam<HmacCase> {};
TEST_P(HmacSha256, Rfc4231Vectors) {
  auto mac = hmac_sha256(as_bytes(GetParam().key), as_bytes(GetParam().data));
  std::string hex = to_hex(mac);
  // Cuts the computed hex to the length of the expected one. Case5Truncated lists 32 digits, so
  // only the first 16 bytes of its MAC are compared; the full vectors compare all 64 digits.
  EXPECT_EQ(hex.substr(0, std::string_view(GetParam().mac).size()), GetParam().mac);
}
// Gives n bytes that count up from first: bytes_from(1, 25) is 0x01 to 0x19, the key of Case4.
std::string bytes_from(int first, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(first + i);
  return s;
}
// HMAC-SHA-256 pads a key shorter than its 64-byte block with zeros and hashes a longer one first.
// The 131-byte keys take the second path, the others the first. The last row, with nothing in key
// or message, is an addition to the RFC's seven cases.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacSha256,
    ::testing::Values(
        HmacCase{"Case1", std::string(20, '\x0b'), "Hi There",
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"Case2", "Jefe", "what do ya want for nothing?",
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{"Case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{"Case4", bytes_from(1, 25), std::string(50, '\xcd'),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacCase{"Case5Truncated", std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        HmacCase{"Case6KeyOverBlock", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"Case7KeyAndDataOverBlock", std::string(131, '\xaa'),
                 "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                 "to be hashed before being used by the HMAC algorithm.",
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        HmacCase{"EmptyKeyAndMessage", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the dumped text, since comparing parsed objects could hide the key order. A missing
// payload must appear as null, not vanish from the object.
TEST(SyncOutcomeWriter, KeysInOrderAndNullPayloadKept) {
  EXPECT_EQ(to_json(SyncOutcome{"skipped", "No sync provider configured.", std::nullopt}).dump(),
            R"({"status":"skipped","message":"No sync provider configured.","payload":null})");
  // The payload is written with "z" first but comes out with "a" first: the outer keys keep their
  // fixed order, while those inside the payload are sorted.
  SyncOutcome merged{"merged", "Local and remote changes merged.", Json{{"z", 1}, {"a", 2}}};
  EXPECT_EQ(to_json(merged).dump(),
            R"({"status":"merged","message":"Local and remote changes merged.","payload":{"a":2,"z":1}})");
}

// A local HTTP server that answers every request with what it received.
const char* kEchoServer = R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode()
        out = json.dumps({"method": self.command, "path": self.path, "body": body,
                          "headers": [[k.lower(), v] for k, v in self.headers.items()]}).encode()
        self.send_response(201 if self.command == "MKCOL" else 200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)
    do_GET = do_PUT = do_POST = do_HEAD = do_MKCOL = do_DELETE = any
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

// GoogleTest builds a new fixture for each test, so every test here has its own server process,
// port and scratch folder.
class SyncHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_tcp_port();
    server_ = test::spawn_daemon({"python3", "-c", kEchoServer, std::to_string(port_)}, tmp_ / "server.log");
    // The process needs a moment before it listens, so this polls for up to about 5 seconds (200
    // times 25 ms). If the port still refuses, the fatal assertion below skips the test body and
    // shows the server's log; TearDown still runs.
    for (int i = 0; i < 200 && !test::port_accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(test::port_accepts(port_)) << test::read_text_file(tmp_ / "server.log");
  }
  void TearDown() override { test::stop_daemon(server_); }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // The server sends the headers as a list of pairs, not as an object, so their order on the wire
  // survives. It also lower-cases the names, so look them up in lower case.
  static std::vector<std::string> header_names(const Json& echo) {
    std::vector<std::string> out;
    for (const auto& h : echo["headers"]) out.push_back(h[0]);
    return out;
  }

  test::TempDir tmp_{"halvaran-http"};
  int port_ = 0;
  test::Daemon server_;
};

TEST_F(SyncHttp, SendsTheCallersHeadersInOrderAndReadsTheAnswer) {
  auto client = build_sync_http_client();
  ASSERT_TRUE(client) << client.error().display();
  auto r = client->send({"GET", url("/bucket/halvaran-vault.enc"), {{"x-amz-date", "1"}, {"Authorization", "A"}}, ""});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  Json echo = Json::parse(r->body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/bucket/halvaran-vault.enc");
  auto names = header_names(echo);
  // Looks for the caller's two headers side by side instead of at fixed positions, because the
  // client may send headers of its own around them.
  auto date = std::find(names.begin(), names.end(), "x-amz-date");
  ASSERT_NE(date, names.end());
  EXPECT_EQ(*(date + 1), "authorization");
}

// One client sends three different requests in a row, so anything a request leaves behind in the
// handle would show in the next.
TEST_F(SyncHttp, BodiesGoWithoutAddedContentTypeAndTheHandleIsReusable) {
  auto client = build_sync_http_client();
  ASSERT_TRUE(client);
  // The body is 3 MiB (3 << 20 = 3,145,728 bytes), large enough for an HTTP library to add
  // "Expect: 100-continue" by itself; the count further down must stay 0.
  auto put = client->send({"PUT", url("/f/halvaran-vault.enc"), {}, std::string(3 << 20, 'v')});
  ASSERT_TRUE(put) << put.error().message;
  Json echo = Json::parse(put->body);
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["body"].get<std::string>().size(), 3u << 20);
  auto names = header_names(echo);
  EXPECT_EQ(std::count(names.begin(), names.end(), "content-type"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "expect"), 0);

  // The server answers 201 to MKCOL alone, so this status shows that the custom method arrived and
  // that the answer's own code is passed on.
  auto mkcol = client->send({"MKCOL", url("/f/"), {}, ""});
  ASSERT_TRUE(mkcol) << mkcol.error().message;
  EXPECT_EQ(mkcol->status, 201);
  EXPECT_EQ(Json::parse(mkcol->body)["method"], "MKCOL");

  // After an upload and a custom method, a plain GET must again go out as GET with an empty body.
  auto get = client->send({"GET", url("/again"), {}, ""});
  ASSERT_TRUE(get);
  echo = Json::parse(get->body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "");
}

// The file to read does exist, so the failed GET cannot be blamed on a missing file. The PUT must
// fail too, and leave no file behind.
TEST(SyncHttpClient, OnlyWebUrlsAreUsed) {
  test::TempDir tmp{"halvaran-http-file"};
  test::write_text_file(tmp / "local.txt", "local file");
  auto client = build_sync_http_client();
  ASSERT_TRUE(client);
  auto r = client->send({"GET", "file://" + (tmp / "local.txt").string(), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("file"), std::string::npos) << r.error().message;
  auto w = client->send({"PUT", "file://" + (tmp / "written.txt").string(), {}, "x"});
  EXPECT_FALSE(w);
  EXPECT_FALSE(std::filesystem::exists(tmp / "written.txt"));
}

TEST(SyncHttpClient, AFailedConnectionIsTheLibrarysText) {
  auto client = build_sync_http_client();
  ASSERT_TRUE(client);
  // No server is started on this port, so the connection is refused at once and the test does not
  // wait for a timeout.
  int port = test::free_tcp_port();
  auto r = client->send({"GET", fmt::format("http://127.0.0.1:{}/", port), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  // Pins the limit for a whole request at 30 seconds by its constant, without waiting for it to
  // pass.
  EXPECT_EQ(SyncHttpClient::kTotalTimeoutMs, 30'000);
}

}  // namespace
}  // namespace hv
