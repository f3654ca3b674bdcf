// The vault document merge: the edge list as a table, the integer rule, the refusal of
// documents that are not objects, and a property check over generated pairs of documents.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>

#include "lib/json_reader.h"
#include "sync/merge.h"

namespace hv {
namespace {

// A fixed clock makes expiry exact. The table's deletion at 1692224000000 is 7,776,000,000 ms (90
// days) old against it and is dropped; the one a millisecond younger stays.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Text that does not parse fails the test but yields a null document, because a fatal assertion
// cannot be used in a function that returns a value.
Json j(std::string_view text) {
  auto v = jr::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Parses both sides and merges them. The error text is read only when the expectation fails, so a
// successful result is never asked for its error.
Json merged(std::string_view local, std::string_view remote, std::int64_t now = kNow) {
  auto r = merge_sync_documents(j(local), j(remote), now);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : Json();
}

struct MergeCase {
  const char* name;
  const char* local;
  const char* remote;
  const char* path;      // JSON pointer into the result
  const char* expected;  // JSON text of the value there
  // Cases with small deletion times pass 1000 here: a deletion at 99 is then 901 ms old and stays,
  // whereas against kNow it would have expired.
  std::int64_t now = kNow;
};

// gtest finds this by argument lookup and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeEdges : public ::testing::TestWithParam<MergeCase> {};

// An empty path points at the whole document, which lets a case compare the complete result. The
// presence check comes first because indexing a mutable document with a pointer can create the
// missing value.
TEST_P(MergeEdges, ResultHoldsTheExpectedValue) {
  const MergeCase& c = GetParam();
  Json out = merged(c.local, c.remote, c.now);
  Json::json_pointer ptr(c.path);
  ASSERT_TRUE(out.contains(ptr)) << out.dump();
  EXPECT_EQ(out[ptr], j(c.expected)) << out.dump();
}

// The top-level keys come from the document with the later time, and the local one on a tie. Items
// are settled per id: a deletion at or after the item's time removes it, even one too old to be
// recorded in the result. Within one side's deletions the last entry counts, then the larger
// across sides: remote 10 then 5 gives 5, and local 7 beats it. The revision is the larger plus
// one, so 4 and 9 give 10, except that the largest 64-bit value stays as it is.
INSTANTIATE_TEST_SUITE_P(
    EdgeList, MergeEdges,
    ::testing::Values(
        MergeCase{"EqualTimesBaseIsLocal", R"({"updatedAt":5,"theme":"L"})", R"({"updatedAt":5,"theme":"R"})", "/theme",
                  R"("L")"},
        MergeCase{"MissingRemoteTimeCountsAsZero", R"({"updatedAt":1000,"theme":"L"})", R"({"theme":"R"})", "/theme",
                  R"("L")"},
        MergeCase{"NegativeLocalTimeLosesToMissing", R"({"updatedAt":-5,"theme":"L"})", R"({"theme":"R"})", "/theme",
                  R"("R")"},
        MergeCase{"ExponentTimeCountsAsZero", R"({"updatedAt":1.7e12,"theme":"L"})", R"({"updatedAt":1,"theme":"R"})",
                  "/theme", R"("R")"},
        MergeCase{"TextTimeCountsAsZero", R"({"updatedAt":"1700000000000","theme":"L"})",
                  R"({"updatedAt":1,"theme":"R"})", "/theme", R"("R")"},
        MergeCase{"UnsignedAboveRangeCountsAsZero", R"({"updatedAt":9223372036854775808,"theme":"L"})",
                  R"({"updatedAt":1,"theme":"R"})", "/theme", R"("R")"},
        MergeCase{"BeyondSixtyFourBitsCountsAsZero", R"({"updatedAt":100000000000000000000,"theme":"L"})",
                  R"({"updatedAt":1,"theme":"R"})", "/theme", R"("R")"},
        MergeCase{"KeysOfTheOlderDocumentAreDropped", R"({"updatedAt":9,"a":1})", R"({"updatedAt":5,"b":2})", "",
                  R"({"updatedAt":1700000000000,"a":1,"revision":1,"deleted":[],"sessions":[],"folders":[],)"
                  R"("keys":[],"tunnels":[],"snippets":[],"wireguard":[]})"},
        MergeCase{"DeletionAtTheItemsTimeRemovesIt", R"({"deleted":[{"id":"x","at":100}]})",
                  R"({"sessions":[{"id":"x","updatedAt":100}]})", "/sessions", "[]"},
        MergeCase{"OlderDeletionKeepsTheItem", R"({"deleted":[{"id":"x","at":99}]})",
                  R"({"sessions":[{"id":"x","updatedAt":100}]})", "/sessions", R"([{"id":"x","updatedAt":100}])"},
        MergeCase{"OlderDeletionIsStillRecorded", R"({"deleted":[{"id":"x","at":99}]})",
                  R"({"sessions":[{"id":"x","updatedAt":100}]})", "/deleted", R"([{"id":"x","at":99}])", 1000},
        MergeCase{"EqualItemTimesLocalWinsWhole", R"({"keys":[{"id":"k","updatedAt":200,"l":1}]})",
                  R"({"keys":[{"id":"k","updatedAt":200,"r":1}]})", "/keys", R"([{"id":"k","updatedAt":200,"l":1}])"},
        MergeCase{"NewerRemoteItemWins", R"({"keys":[{"id":"k","updatedAt":200,"l":1}]})",
                  R"({"keys":[{"id":"k","updatedAt":300,"r":1}]})", "/keys", R"([{"id":"k","updatedAt":300,"r":1}])"},
        MergeCase{"LaterDuplicateInOneArrayWins", R"({"tunnels":[{"id":"t","updatedAt":1,"n":1},{"id":"t","updatedAt":1,"n":2}]})",
                  "{}", "/tunnels", R"([{"id":"t","updatedAt":1,"n":2}])"},
        MergeCase{"ItemsWithoutTextIdAreDropped", R"({"snippets":[{"updatedAt":1},{"id":5},{"id":"ok"},7,null]})", "{}",
                  "/snippets", R"([{"id":"ok"}])"},
        MergeCase{"AbsentCategoryBecomesEmpty", "{}", "{}", "/wireguard", "[]"},
        MergeCase{"CategoryThatIsNotAnArrayIsReplaced", R"({"folders":{"id":"f"}})", "{}", "/folders", "[]"},
        MergeCase{"LastDeletionInAnArrayThenTheLargerAcrossSides", R"({"deleted":[{"id":"d","at":7}]})",
                  R"({"deleted":[{"id":"d","at":10},{"id":"d","at":5}]})", "/deleted", R"([{"id":"d","at":7}])", 1000},
        MergeCase{"DeletionsWithoutTextIdAreSkipped", R"({"deleted":[{"at":1},{"id":3,"at":1},{"id":"","at":2}]})",
                  "{}", "/deleted", R"([{"id":"","at":2}])", 1000},
        MergeCase{"ExpiredDeletionIsDropped", R"({"deleted":[{"id":"d","at":1692224000000}]})", "{}", "/deleted",
                  "[]"},
        MergeCase{"DeletionOneMillisecondYoungerStays", R"({"deleted":[{"id":"d","at":1692224000001}]})", "{}",
                  "/deleted", R"([{"id":"d","at":1692224000001}])"},
        MergeCase{"ExpiredDeletionStillRemovesItsItem",
                  R"({"deleted":[{"id":"x","at":5}],"sessions":[{"id":"x","updatedAt":4}]})", "{}", "/sessions", "[]"},
        MergeCase{"FutureDeletionStays", R"({"deleted":[{"id":"d","at":9223372036854775807}]})", "{}", "/deleted",
                  R"([{"id":"d","at":9223372036854775807}])"},
        MergeCase{"AncientDeletionThatOverflowsIsExpired", R"({"deleted":[{"id":"d","at":-9223372036854775808}]})",
                  "{}", "/deleted", "[]"},
        MergeCase{"RevisionsFourAndNineGiveTen", R"({"revision":4})", R"({"revision":9})", "/revision", "10"},
        MergeCase{"NoRevisionsGiveOne", "{}", "{}", "/revision", "1"},
        MergeCase{"NegativeRevisionCounts", R"({"revision":-8})", R"({"revision":-3})", "/revision", "-2"},
        MergeCase{"LargestRevisionStaysLargest", R"({"revision":9223372036854775807})", "{}", "/revision",
                  "9223372036854775807"},
        MergeCase{"UpdatedAtIsNow", R"({"updatedAt":99999999999999})", R"({"updatedAt":5})", "/updatedAt",
                  "1700000000000"},
        MergeCase{"IdsInByteOrder",
                  R"({"sessions":[{"id":"ab"},{"id":"a"},{"id":"B"},{"id":"\u00e9"},{"id":"b"}]})", "{}", "/sessions",
                  R"([{"id":"B"},{"id":"a"},{"id":"ab"},{"id":"b"},{"id":"\u00e9"}])"},
        MergeCase{"NullLocalTakesTheRemoteKeys", "null", R"({"updatedAt":1,"theme":"R"})", "/theme", R"("R")"},
        MergeCase{"TwoNullsGiveOnlyTheMergedKeys", "null", "null", "",
                  R"({"sessions":[],"folders":[],"keys":[],"tunnels":[],"snippets":[],"wireguard":[],"deleted":[],)"
                  R"("revision":1,"updatedAt":1700000000000})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeRefusal, DocumentsThatAreNotObjectsAreRefused) {
  struct Row {
    const char* local;
    const char* remote;
    const char* error;
  };
  // Null is accepted as a document in the table above, but arrays, text, numbers and booleans are
  // not. The row with 5 and true has two bad sides and expects the local one to be named, which
  // fixes the order of the checks.
  for (const Row& r : {Row{"[]", "{}", "The local vault document is not a JSON object."},
                       Row{"{}", "\"text\"", "The remote vault document is not a JSON object."},
                       Row{"5", "true", "The local vault document is not a JSON object."},
                       Row{"{}", "1.5", "The remote vault document is not a JSON object."}}) {
    auto out = merge_sync_documents(j(r.local), j(r.remote), kNow);
    ASSERT_FALSE(out) << r.local << " " << r.remote;
    EXPECT_EQ(out.error().display(), r.error);
  }
}

// A number counts only if it is a JSON integer that fits a signed 64-bit value; 3.0, null, text
// and 18446744073709551615 all read as zero. A deletion with an unusable time keeps its id at time
// zero, while one without a text id is no deletion at all.
TEST(MergeReaders, IntegerRuleAndTombstones) {
  EXPECT_EQ(doc_revision(j(R"({"revision":-9223372036854775808})")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(doc_revision(j(R"({"revision":9223372036854775807})")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(doc_revision(j(R"({"revision":18446744073709551615})")), 0);
  EXPECT_EQ(doc_revision(j(R"({"revision":3.0})")), 0);
  EXPECT_EQ(doc_revision(j(R"([{"revision":3}])")), 0);
  EXPECT_EQ(doc_updated_at(j(R"({"updatedAt":null})")), 0);
  EXPECT_EQ(read_tombstone(j(R"({"id":"a","at":"5"})")), std::make_pair(std::string("a"), std::int64_t{0}));
  EXPECT_FALSE(read_tombstone(j(R"({"at":5})")));
  EXPECT_FALSE(read_tombstone(j(R"("a")")));
  EXPECT_EQ(tombstone_to_json("a", kNow - 1, kNow)->dump(), R"({"at":1699999999999,"id":"a"})");
  // The retention limit is exclusive: a deletion exactly that old gives nothing, and the next
  // line's, one millisecond younger, is written.
  EXPECT_FALSE(tombstone_to_json("a", kNow - kTombstoneRetentionMs, kNow));
  EXPECT_TRUE(tombstone_to_json("a", kNow - kTombstoneRetentionMs + 1, kNow));
  // The age here, smallest minus largest, does not fit 64 bits. The deletion lies in the future,
  // so it must be kept and not wrap round to a large positive age.
  EXPECT_TRUE(tombstone_to_json("a", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()));
}

TEST(MergeReaders, InputsAreLeftAlone) {
  Json local = j(R"({"updatedAt":3,"sessions":[{"id":"b"},{"id":"a"}],"deleted":[{"id":"q","at":1}]})");
  Json remote = j(R"({"updatedAt":4,"keys":[{"id":"k","updatedAt":2}]})");
  // Copies taken before the merge. The local ids start out of order, so sorting them in place
  // would show up in the comparison.
  Json l0 = local, r0 = remote;
  ASSERT_TRUE(merge_sync_documents(local, remote, kNow));
  EXPECT_EQ(local, l0);
  EXPECT_EQ(remote, r0);
}

// Generated pairs: ids from a small alphabet so that sides collide, times close together so
// that ties and deletions at an item's time are common.
Json random_doc(std::mt19937_64& rng, std::int64_t now) {
  // Gives 0 to n - 1. Taking the remainder of the engine's output keeps the sequence the same on
  // every standard library, which the standard distributions do not promise.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  // The set includes the empty id, a prefix pair, both cases of one letter and a non-ASCII id, so
  // that byte order differs from alphabetical order.
  const char* ids[] = {"a", "b", "B", "ab", "", "\u00e9", "z"};
  Json doc = Json::object();
  if (pick(4)) doc["updatedAt"] = pick(5);
  if (pick(4)) doc["revision"] = pick(6) - 1;
  for (std::string_view cat : kSyncCategories) {
    if (!pick(3)) continue;
    Json arr = Json::array();
    for (int n = pick(6); n > 0; --n) {
      Json item = {{"id", ids[pick(7)]}, {"updatedAt", pick(6)}, {"tag", pick(1000)}};
      // One item in ten has no time and must be treated as if it were zero.
      if (!pick(10)) item.erase("updatedAt");
      arr.push_back(std::move(item));
    }
    doc[std::string(cat)] = std::move(arr);
  }
  if (pick(2)) {
    Json del = Json::array();
    for (int n = pick(4); n > 0; --n) {
      std::int64_t at = pick(6);
      // One deletion in five is placed exactly at the retention limit or one millisecond past it,
      // so it has to expire; the others, at 0 to 5, stay.
      if (!pick(5)) at = now - kTombstoneRetentionMs - pick(2);
      del.push_back({{"id", ids[pick(7)]}, {"at", at}});
    }
    doc["deleted"] = std::move(del);
  }
  return doc;
}

TEST(MergeProperties, GeneratedPairsKeepEveryUncoveredIdOnceWithTheGreatestTime) {
  // Close to the items' times, so that deletions both stay and expire.
  constexpr std::int64_t now = 3;
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 3000; ++round) {
    Json local = random_doc(rng, now), remote = random_doc(rng, now);
    auto out = merge_sync_documents(local, remote, now);
    ASSERT_TRUE(out);
    const Json& m = *out;

    // The deletions by the rule: last entry per side, larger across sides.
    std::map<std::string, std::int64_t> del;
    for (const Json* doc : {&remote, &local}) {
      // Assigning by id into a map of its own keeps the last entry of this side, even when an
      // earlier one was larger; only then are the two sides compared.
      std::map<std::string, std::int64_t> side;
      if (doc->contains("deleted"))
        for (const auto& d : (*doc)["deleted"]) side[d["id"].get<std::string>()] = d["at"].get<std::int64_t>();
      // An id seen for the first time takes its time as it stands. Comparing it with the zero that
      // a new map entry starts from would lift the negative, expired times to 0 and make them look
      // recent.
      for (auto& [id, at] : side) del[id] = del.count(id) ? std::max(del[id], at) : at;
    }

    for (std::string_view cat : kSyncCategories) {
      std::map<std::string, std::int64_t> best;  // the greatest updatedAt per id not covered
      for (const Json* doc : {&remote, &local}) {
        auto it = doc->find(cat);
        if (it == doc->end()) continue;
        for (const auto& item : *it) {
          std::int64_t u = item.value("updatedAt", std::int64_t{0});
          const std::string& id = item["id"].get_ref<const std::string&>();
          // Equality counts as covered: a deletion at 4 removes an item at 4 but not one at 5.
          // Expired deletions are still in this map and take part.
          if (del.count(id) && del[id] >= u) continue;
          // Only the time is tracked, so on a tie this does not say which side's item should win;
          // the table covers that.
          if (!best.count(id) || u > best[id]) best[id] = u;
        }
      }
      const Json& arr = m.at(std::string(cat));
      // Equal sizes, together with the strictly rising ids and the lookup of each id below, prove
      // that the result holds exactly the expected ids.
      ASSERT_EQ(arr.size(), best.size()) << cat << " " << local.dump() << " | " << remote.dump();
      std::string prev;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        std::string id = arr[i]["id"];
        // The first id has no predecessor. Comparing it with the initial empty string would fail
        // whenever the empty id, which is a legal one, comes first.
        if (i) {
          // Strictly less also rules out the same id appearing twice. Strings compare as unsigned
          // bytes, so the accented id sorts after "z".
          EXPECT_LT(prev, id) << "ids out of byte order";
        }
        prev = id;
        ASSERT_TRUE(best.count(id));
        EXPECT_EQ(arr[i].value("updatedAt", std::int64_t{0}), best[id]) << id;
      }
    }

    std::set<std::string> kept;
    for (const auto& d : m["deleted"]) kept.insert(d["id"].get<std::string>());
    // Checks both directions: recent deletions must be recorded and expired ones must not. One at
    // 5 with now at 3 has an age of -2 and therefore stays.
    for (const auto& [id, at] : del) EXPECT_EQ(kept.count(id) == 1, now - at < kTombstoneRetentionMs) << id;
    // A missing revision reads as zero, so -1 against a missing one gives 1.
    EXPECT_EQ(m["revision"], std::max(doc_revision(local), doc_revision(remote)) + 1);
    EXPECT_EQ(m["updatedAt"], now);
    // The strict comparison hands a tie to the local document. Only the presence of the base's
    // keys is checked, because the merge rewrites the values of several of them.
    const Json& base = doc_updated_at(local) < doc_updated_at(remote) ? remote : local;
    for (auto it = base.begin(); it != base.end(); ++it)
      EXPECT_TRUE(m.contains(it.key())) << it.key();
  }
}

}  // namespace
}  // namespace hv
