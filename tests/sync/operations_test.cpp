// The provider dispatch and the WebDAV/HTTP back-end against the scripted peer: every
// answer of the upload's and the download's tables, the authentication rule, the status
// texts and the client's limits (time-out, body cap, redirects, TLS).
#include <gtest/gtest.h>

#include "support/run_task.h"
#include "sync/http_client.h"
#include "sync/operations.h"
#include "sync/http_peer.h"

namespace hv {
namespace {

using test::SyncHttpPeer;
using test::download_text;
using test::upload_text;


// Builds one scripted reply for the peer. The braces give a Json object, and a case that needs
// more than status and body, such as "reason", "length" or "delay", spells out its own object.
Json answer(int status, std::string body = "") { return Json{{"status", status}, {"body", std::move(body)}}; }

// Provider names match exactly: another case or a space on either side makes the name unknown. The
// configuration still points at a live peer, so a connection made before the name was checked
// would show up in its request list.
TEST(SyncTransfer, ProvidersOutsideTheTableFailBeforeAnyConnection) {
  SyncHttpPeer peer;
  for (std::string provider : {"", "none", "WebDAV", "S3", " webdav", "webdav "}) {
    SyncConfig c = peer.config();
    c.provider = provider;
    EXPECT_EQ(download_text(c), "error: Unknown sync provider: " + provider);
    EXPECT_EQ(upload_text(c, "x"), "error: Unknown sync provider: " + provider);
  }
  EXPECT_TRUE(peer.requests().empty());
}

// Only the prefix and the absence of the dispatch message are checked, since the rest of the
// wording belongs to each back-end. The configuration has neither bucket nor password, so an error
// is the expected outcome for both providers.
TEST(SyncTransfer, TheOtherBackEndsAnswerThroughTheirSeam) {
  for (std::string provider : {"s3", "sftp"}) {
    SyncConfig c;
    c.provider = provider;
    c.endpoint = "http://127.0.0.1:9/";
    auto d = download_text(c);
    EXPECT_EQ(d.rfind("error: ", 0), 0u) << d;
    EXPECT_EQ(d.find("Unknown sync provider"), std::string::npos) << d;
  }
}

// The peer hands out `answers` in order, and `requests` lists the method and path of each call
// expected in return. A case with three answers therefore also fixes that there are exactly three
// requests.
struct UploadCase {
  const char* name;
  std::vector<Json> answers;
  std::string result;
  std::vector<std::string> requests;
};

class WebdavUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(WebdavUpload, FollowsTheAnswers) {
  const auto& c = GetParam();
  // The folder ends in two slashes on purpose. The expected lines are "PUT
  // /dav/halvaran-vault.enc" and "MKCOL /dav", so the slashes must be dropped for both the file
  // and the folder.
  SyncHttpPeer peer(Json{{"answers", c.answers}});
  EXPECT_EQ(upload_text(peer.config("/dav//"), "sealed"), c.result);
  EXPECT_EQ(peer.lines(), c.requests);
}

const std::string kPut = "PUT /dav/halvaran-vault.enc";
const std::string kMkcol = "MKCOL /dav";

// Only a 409 leads to MKCOL. A 201 or a 405 (the folder is there already) lets the PUT go out a
// second time, while a 403 ends the upload with the folder's own message. A second 409 is final:
// 409, 201, 409 gives PUT, MKCOL, PUT and then the error, so the client cannot loop.
INSTANTIATE_TEST_SUITE_P(
    Table, WebdavUpload,
    ::testing::Values(
        UploadCase{"Created", {answer(201)}, "ok", {kPut}},
        UploadCase{"Replaced", {answer(204)}, "ok", {kPut}},
        UploadCase{"ConflictThenFolderExistsThenCreated", {answer(409), answer(405), answer(201)}, "ok",
                   {kPut, kMkcol, kPut}},
        UploadCase{"ConflictThenFolderForbidden", {answer(409), answer(403)},
                   "error: Could not create the target folder: HTTP 403 Forbidden", {kPut, kMkcol}},
        UploadCase{"ConflictTwice", {answer(409), answer(201), answer(409)},
                   "error: Sync upload failed: HTTP 409 Conflict (even after creating the folder)",
                   {kPut, kMkcol, kPut}},
        UploadCase{"NotFoundCreatesNoFolder", {answer(404)}, "error: Sync upload failed: HTTP 404 Not Found", {kPut}},
        UploadCase{"UnknownCode", {answer(499)}, "error: Sync upload failed: HTTP 499 <unknown status code>", {kPut}},
        UploadCase{"MovedIsNotFollowed",
                   {Json{{"status", 301}, {"body", ""}, {"reason", "Moved Permanently"}}},
                   "error: Sync upload failed: HTTP 301 Moved Permanently", {kPut}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DownloadCase {
  const char* name;
  Json answer;
  std::string result;
};

class WebdavDownload : public ::testing::TestWithParam<DownloadCase> {};

// The explicit Json::array keeps the single reply a list of one, whatever the reply holds. The
// request list must be exactly one GET, which rules out a retry or a followed redirect.
TEST_P(WebdavDownload, ReadsTheAnswer) {
  SyncHttpPeer peer(Json{{"answers", Json::array({GetParam().answer})}});
  EXPECT_EQ(download_text(peer.config()), GetParam().result);
  ASSERT_EQ(peer.lines(), std::vector<std::string>{"GET /dav/halvaran-vault.enc"});
}

// The status is judged before the body. A 404 is "none" even when 2 of 90 announced bytes arrive,
// but a 200 needs its whole body: 10 of 100 bytes leave the 90 that the message names. 299 counts
// as success like 200. The phrase comes from the client's own table, so a peer that says "Moved"
// still yields "Moved Permanently".
INSTANTIATE_TEST_SUITE_P(
    Table, WebdavDownload,
    ::testing::Values(
        DownloadCase{"Blob", answer(200, "sealed bytes"), "blob: sealed bytes"},
        DownloadCase{"EmptyBodyIsAnEmptyBlob", answer(200), "blob: "},
        DownloadCase{"NotFoundIsNone", answer(404, "<html>gone</html>"), "none"},
        DownloadCase{"NotFoundWithBrokenBodyIsNone", Json{{"status", 404}, {"body", "ab"}, {"length", 90}}, "none"},
        DownloadCase{"BrokenOffBodyIsANetworkError", Json{{"status", 200}, {"body", "0123456789"}, {"length", 100}},
                     "error: Network error: transfer closed with 90 bytes remaining to read"},
        DownloadCase{"Unauthorized", answer(401), "error: Sync download failed: HTTP 401 Unauthorized"},
        DownloadCase{"ServerError", answer(500), "error: Sync download failed: HTTP 500 Internal Server Error"},
        DownloadCase{"Unprocessable", answer(422), "error: Sync download failed: HTTP 422 Unprocessable Content"},
        DownloadCase{"TooMany", answer(429), "error: Sync download failed: HTTP 429 Too Many Requests"},
        DownloadCase{"MovedIsNotFollowed", Json{{"status", 301}, {"body", ""}, {"reason", "Moved"}},
                     "error: Sync download failed: HTTP 301 Moved Permanently"},
        DownloadCase{"CodeWithoutPhrase", Json{{"status", 299}, {"body", "x"}, {"reason", ""}}, "blob: x"},
        DownloadCase{"UnknownCode", Json{{"status", 599}, {"body", ""}, {"reason", ""}},
                     "error: Sync download failed: HTTP 599 <unknown status code>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text starts with the number itself, so callers put just "HTTP " or "S3 " in front. A code
// without an entry keeps its number and gets the placeholder.
TEST(SyncTransfer, StatusTextsOfTheRegistry) {
  EXPECT_EQ(http_status_text(413), "413 Content Too Large");
  EXPECT_EQ(http_status_text(431), "431 Request Header Fields Too Large");
  EXPECT_EQ(http_status_text(451), "451 Unavailable For Legal Reasons");
  EXPECT_EQ(http_status_text(511), "511 Network Authentication Required");
  EXPECT_EQ(http_status_text(418), "418 <unknown status code>");
}

// An absent `header` means that no authorization header may be sent, which is not the same as an
// empty one.
struct AuthCase {
  const char* name;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> header;
};

class WebdavAuthorization : public ::testing::TestWithParam<AuthCase> {};

TEST_P(WebdavAuthorization, EveryRequestFollowsTheRule) {
  const auto& c = GetParam();
  // One download and one upload use up the four answers: GET gets 404, PUT 409, MKCOL 201 and the
  // second PUT 201. That way the rule is checked on every kind of request the back-end sends.
  SyncHttpPeer peer(Json{{"answers", Json::array({answer(404), answer(409), answer(201), answer(201)})}});
  auto config = peer.config("/dav", c.user, c.password);
  EXPECT_EQ(download_text(config), "none");
  EXPECT_EQ(upload_text(config, "b"), "ok");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    if (c.header)
      EXPECT_EQ(r["headers"].value("authorization", ""), *c.header) << r.dump();
    else
      EXPECT_FALSE(r["headers"].contains("authorization")) << r.dump();
  }
  // Index 1 is the first PUT and index 2 the MKCOL, which has no body and so must not name a
  // content type.
  EXPECT_EQ(requests[1]["headers"].value("content-type", ""), "application/octet-stream");
  EXPECT_FALSE(requests[2]["headers"].contains("content-type"));
}

// The user name alone decides whether the header is sent. A blank " " counts as a user, while an
// empty one sends nothing even with a password. An absent password still leaves the colon, so
// "alice" is encoded as "alice:", and colons within a password stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Table, WebdavAuthorization,
    ::testing::Values(AuthCase{"UserAndPassword", "alice", "s3cret", "Basic YWxpY2U6czNjcmV0"},
                      AuthCase{"PasswordWithColon", "alice", "a:b:c", "Basic YWxpY2U6YTpiOmM="},
                      AuthCase{"AbsentPassword", "alice", std::nullopt, "Basic YWxpY2U6"},
                      AuthCase{"BlankUserCounts", " ", "p", "Basic IDpw"},
                      AuthCase{"EmptyUserSendsNone", "", "s3cret", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the peer keeps what is uploaded instead of following a script. The `true` argument asks for
// a first upload, sent with If-None-Match "*", so the second device is refused and "mine"
// survives. The five requests run PUT, PUT, GET, PUT, GET, which makes index 3 the unconditional
// "merged" upload.
TEST(SyncTransfer, AFirstUploadDoesNotReplaceABlobThatAppeared) {
  SyncHttpPeer peer(Json{{"folders", {"/dav"}}});
  auto config = peer.config();
  EXPECT_EQ(upload_text(config, "mine", true), "ok");
  EXPECT_EQ(upload_text(config, "second device", true), "error: " + std::string(kStorageHoldsVault));
  EXPECT_EQ(download_text(config), "blob: mine");
  EXPECT_EQ(upload_text(config, "merged", false), "ok");
  EXPECT_EQ(download_text(config), "blob: merged");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["headers"].value("if-none-match", ""), "*");
  EXPECT_FALSE(requests[3]["headers"].contains("if-none-match"));
}

// The reply has no end, so only the client's own cap can finish this transfer.
TEST(SyncTransfer, AnEndlessBodyStopsAtTheCap) {
  SyncHttpPeer peer(Json{{"answers", Json::array({Json{{"endless", true}}})}});
  EXPECT_EQ(download_text(peer.config()), "error: Network error: the server sent more than 256 MiB");
}

TEST(SyncTransfer, AnAnswerSlowerThanTheTimeOutFails) {
  SyncHttpPeer peer(Json{{"answers", Json::array({Json{{"status", 200}, {"body", "late"}, {"delay", 3}}})}});
  set_sync_http_timeout_for_testing(1000);
  auto text = download_text(peer.config());
  // The time-out is set outside the configuration and would otherwise stay in force for later
  // tests, so it is set back before the checks.
  set_sync_http_timeout_for_testing(0);
  EXPECT_EQ(text.rfind("error: Sync download: ", 0), 0u) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

// Nothing listens on the free port, so the connection fails and only the prefix is compared,
// because the rest depends on the system. The spaces in the second URL make libcurl reject it
// before connecting, with a fixed text. Neither message carries an HTTP status, as no answer came.
TEST(SyncTransfer, AnUnanswerableUrlIsTheClientsVerdict) {
  SyncConfig c;
  c.provider = "custom";
  int port = test::free_tcp_port();
  c.endpoint = fmt::format("http://127.0.0.1:{}/dav", port);
  auto d = download_text(c);
  EXPECT_EQ(d.rfind("error: Sync download: ", 0), 0u) << d;
  EXPECT_EQ(upload_text(c, "x").rfind("error: Sync upload: ", 0), 0u);
  c.endpoint = fmt::format("http://127.0.0.1:{}/my dav ", port);
  EXPECT_EQ(download_text(c), "error: Sync download: URL using bad/illegal format or missing URL");
}

}  // namespace
}  // namespace hv
