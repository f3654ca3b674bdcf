// The HTTP client's own duties: the memory a response body holds on its way in, one
// connection for the requests of one operation, and credentials that leave no copy behind
// in the library's freed memory.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "support/sanitizer.h"
#include "sync/http_client.h"
#include "sync/http_peer.h"
#include "sync/webdav_backend.h"

#ifdef HV_UNDER_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

namespace hv::http_client_cases {

constexpr std::size_t kLimit = std::size_t{4} << 20;

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 131 >> 3);
  return out;
}

struct BodyCase {
  const char* name;
  std::optional<std::uint64_t> announced;
  std::size_t sent;   // bytes offered, in pieces of `piece`
  std::size_t piece;
  bool refused;
};

class ResponseBodyGrowth : public ::testing::TestWithParam<BodyCase> {};

// Whatever arrives, the body never holds more than the limit (a buffer that doubles holds
// up to twice it while it copies), and what it gives back is what came, in order.
TEST_P(ResponseBodyGrowth, HoldsNoMoreThanTheLimit) {
  const auto& c = GetParam();
  ResponseBody body(kLimit);
  bool taken = !c.announced || body.announce(*c.announced);
  std::size_t offered = 0, peak = body.held();
  while (taken && offered < c.sent) {
    std::size_t n = std::min(c.piece, c.sent - offered);
    taken = body.append(pattern(n, offered));
    if (taken) offered += n;
    peak = std::max(peak, body.held());
  }
  EXPECT_EQ(!taken, c.refused);
  EXPECT_LE(peak, kLimit);
  if (c.announced && *c.announced <= kLimit) EXPECT_EQ(peak, *c.announced);  // reserved once
  if (!c.refused) EXPECT_EQ(body.take(), pattern(c.sent));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseBodyGrowth,
    ::testing::Values(BodyCase{"AnnouncedIsReservedOnce", kLimit - 5, kLimit - 5, 16'000, false},
                      BodyCase{"AnnouncedPastTheLimitIsRefusedAtOnce", kLimit + 1, 0, 1, true},
                      BodyCase{"UnannouncedUpToTheLimit", std::nullopt, kLimit, 16'000, false},
                      BodyCase{"UnannouncedPastTheLimit", std::nullopt, 3 * kLimit, 16'000, true},
                      BodyCase{"UnannouncedInOddPieces", std::nullopt, 3 * kLimit, 99'991, true},
                      BodyCase{"UnannouncedSmall", std::nullopt, 10, 3, false},
                      BodyCase{"Empty", std::nullopt, 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A first upload into a missing folder is PUT, MKCOL and PUT again: one connection, not
// three (and three TLS handshakes on an https endpoint).
TEST(SyncHttpConnections, AFirstUploadIntoAMissingFolderKeepsOneConnection) {
  test::SyncHttpPeer peer;
  EXPECT_EQ(test::upload_text(peer.config("/dav", "alice", std::string("pw")), "sealed", true), "ok");
  auto requests = peer.requests();
  ASSERT_EQ(peer.lines(), (std::vector<std::string>{"PUT /dav/halvaran-vault.enc", "MKCOL /dav",
                                                    "PUT /dav/halvaran-vault.enc"}));
  EXPECT_EQ(requests[1]["port"], requests[0]["port"]);
  EXPECT_EQ(requests[2]["port"], requests[0]["port"]);
  EXPECT_EQ(requests[2]["length"], 6);
  EXPECT_EQ(test::download_text(peer.config("/dav", "alice", std::string("pw"))), "blob: sealed");
}

// A server that closes the connection after an answer: the operation's next request goes
// over a new one, its body whole.
TEST(SyncHttpConnections, AConnectionTheServerClosedIsMadeAgain) {
  Json closing_mkcol{{"status", 201}, {"body", ""}, {"length", 0}};
  test::SyncHttpPeer peer(Json{{"answers", {Json{{"status", 409}, {"body", ""}}, closing_mkcol}}, {"folders", {"/dav"}}});
  EXPECT_EQ(test::upload_text(peer.config("/dav"), "sealed"), "ok");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["port"], requests[0]["port"]);
  EXPECT_NE(requests[2]["port"], requests[1]["port"]);
  EXPECT_EQ(requests[2]["length"], 6);
  EXPECT_EQ(test::download_text(peer.config("/dav")), "blob: sealed");
}

// libcurl's memory, watched from its first use in the process: each block it frees is
// looked at for a header line of credentials before it goes.
std::atomic<int> unwiped_header_lines{0};

void count_if_credentials(void* p) {
  if (!p) return;
  constexpr std::string_view kLine = "Authorization: Basic ";
  std::size_t n = malloc_usable_size(p);
  if (n >= kLine.size() && std::memcmp(p, kLine.data(), kLine.size()) == 0) ++unwiped_header_lines;
}
void* watched_malloc(std::size_t n) { return std::malloc(n); }
void watched_free(void* p) {
  count_if_credentials(p);
  std::free(p);
}
void* watched_realloc(void* p, std::size_t n) {
  count_if_credentials(p);
  return std::realloc(p, n);
}
char* watched_strdup(const char* s) { return ::strdup(s); }
void* watched_calloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }

int request_and_count_copies() {
  if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, watched_malloc, watched_free, watched_realloc, watched_strdup,
                           watched_calloc) != CURLE_OK)
    return 2;
  test::SyncHttpPeer peer(Json{{"folders", {"/dav"}}});
  SyncConfig config = peer.config("/dav", "alice", std::string("a password of some length"));
  if (test::upload_text(config, "sealed") != "ok" || test::download_text(config) != "blob: sealed") return 3;
  auto client = build_sync_http_client();
  if (!client) return 4;
  auto sent = client->send({"GET", peer.url("/dav/halvaran-vault.enc"), {{"Authorization", secure_copy("Basic c2VjcmV0")}}, ""});
  if (!sent) return 5;
  return unwiped_header_lines.load() == 0 ? 0 : 1;
}

TEST(SyncHttpCredentials, NoCopyOfTheHeaderLinesIsFreedUnwiped) {
  // A process of its own, so that the watch is in place before libcurl's first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(request_and_count_copies()), ::testing::ExitedWithCode(0), "");
}

#ifdef HV_UNDER_SANITIZER
// Every block the process frees, looked at by the sanitizer's free hook, which runs inside
// free() and so after a wiping free has wiped the block: one that still holds the encoded
// credentials went back to the heap as it was (libcurl's request buffer did).
constexpr std::string_view kEncodedCredentials = "YWxpY2U6YSBwYXNzd29yZCBvZiBzb21lIGxlbmd0aA==";  // alice:a password of some length
std::atomic<int> freed_with_credentials{0};

void look_at_freed_block(const volatile void* block) {
  if (!block) return;
  const auto* p = static_cast<const volatile char*>(block);
  std::size_t n = __sanitizer_get_allocated_size(const_cast<const void*>(block));
  for (std::size_t i = 0; i + kEncodedCredentials.size() <= n; ++i) {
    std::size_t k = 0;
    while (k < kEncodedCredentials.size() && p[i + k] == kEncodedCredentials[k]) ++k;
    if (k == kEncodedCredentials.size()) {
      ++freed_with_credentials;
      return;
    }
  }
}
void ignore_allocated_block(const volatile void*, std::size_t) {}

int authenticated_requests_then_count_freed_copies() {
  test::SyncHttpPeer peer(Json{{"folders", {"/dav"}}});
  SyncConfig config = peer.config("/dav", "alice", std::string("a password of some length"));
  __sanitizer_install_malloc_and_free_hooks(ignore_allocated_block, look_at_freed_block);
  if (test::upload_text(config, "sealed") != "ok" || test::download_text(config) != "blob: sealed") return 3;
  return freed_with_credentials.load() == 0 ? 0 : 1;
}

TEST(SyncHttpCredentials, NoBlockFreedAfterAnAuthenticatedOperationHoldsTheCredentials) {
  // A process of its own: libcurl takes its allocation functions at its first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(authenticated_requests_then_count_freed_copies()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace hv::http_client_cases
