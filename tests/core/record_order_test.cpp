// Records with fixed fields reach the web UI with their keys in the order of their fields,
// not sorted: one row per record, its writer's output against the keys as the UI expects them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/application.h"
#include "logging/session_log.h"
#include "ping/ping.h"
#include "sftp/listing.h"
#include "ssh/connect_params.h"
#include "ssh/host_key_check.h"
#include "ssh/terminal_output.h"
#include "stats/host_stats.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

// Each writer's output is reduced to its list of keys, in the order the ordered JSON object holds
// them, and compared with a list written out by hand. The table covers writers called directly,
// with one row per record and one test per row. A last test sends a command through the
// application, to show that the order also survives the way back to the caller.
std::vector<std::string> keys_of(const OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The record name doubles as the test's name, so it must be unique and hold just letters, digits
// and underscores.
struct RecordRow {
  const char* record;
  OrderedJson written;
  std::vector<std::string> keys;
};

class RecordKeyOrder : public ::testing::TestWithParam<RecordRow> {};

TEST_P(RecordKeyOrder, KeysComeInFieldOrder) {
  const RecordRow& row = GetParam();
  // Comparing whole lists catches a missing or an added key as well as a moved one.
  EXPECT_EQ(keys_of(row.written), row.keys) << row.record << ": " << row.written.dump();
}

// Size and modified are left at their defaults, yet the table still expects their keys.
RemoteEntry sample_entry() {
  RemoteEntry e;
  e.name = "a";
  e.path = "/a";
  e.kind = "file";
  e.owner = "root";
  e.group = "root";
  e.permissions = "0644";
  return e;
}

// Values play no part here, just keys. HostStats is written from a default-built record and must
// still give all twelve, and an empty ping message keeps its key. LogStatus shows the difference
// from sorting, which would put bytes before path and raw before startedAt.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordKeyOrder,
    ::testing::Values(
        RecordRow{"LogStatus", to_json(LogStatus{"/tmp/x.log", 3, 4, true}), {"path", "bytes", "startedAt", "raw"}},
        RecordRow{"HostKeyConflict",
                  HostKeyConflict{"h", 22, "s", "o", "ssh-ed25519", "changed"}.to_json(),
                  {"host", "port", "storedFingerprint", "offeredFingerprint", "algorithm", "kind"}},
        RecordRow{"RemoteEntry",
                  to_json(sample_entry()),
                  {"name", "path", "kind", "size", "modified", "owner", "group", "permissions"}},
        RecordRow{"ConnectResult", to_json(ConnectResult{"c", false}), {"connectionId", "viaTunnel"}},
        RecordRow{"TerminalData", terminal_data_payload("c", "QQ==", 1), {"connectionId", "data", "seq"}},
        RecordRow{"TerminalClosed", terminal_closed_payload("c", "r"), {"connectionId", "reason"}},
        RecordRow{"TerminalBacklog", to_json(TerminalBacklog{"QQ==", 2}), {"data", "lastSeq"}},
        RecordRow{"HostStats",
                  to_json(HostStats{}),
                  {"connectionId", "cpuPercent", "memUsedKb", "memTotalKb", "netRxRate", "netTxRate", "uptimeSecs",
                   "diskUsedKb", "diskTotalKb", "loadAvg", "hostname", "username"}},
        RecordRow{"PingResult", ping::to_json(ping::PingResult{true, 1.5, false, ""}), {"ok", "rttMs", "measured", "message"}}),
    [](const ::testing::TestParamInfo<RecordRow>& info) { return std::string(info.param.record); });

// The answer travels through the dispatcher as it was written.
TEST(RecordKeyOrderThroughDispatch, InstallKindAnswersKindFirst) {
  Application app;
  app.set_handle(std::make_shared<test::RecordingShell>());
  auto a = test::invoke(app, "update_install_kind");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(keys_of(a.value), (std::vector<std::string>{"kind", "canSelfUpdate", "note"}));
  // rfind with position 0 can match just at the start, so this tests the beginning of the written
  // text. Sorted keys would have begun with canSelfUpdate.
  EXPECT_EQ(a.value.dump().rfind("{\"kind\":", 0), 0u) << a.value.dump();
}

}  // namespace
}  // namespace hv
