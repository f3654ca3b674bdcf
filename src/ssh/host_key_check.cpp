/*
 * Decides whether a connection may go on with the host key its server offers, and keeps the
 * refused keys in memory until the user settles them. The key is read through the session's actor
 * and then compared with known_hosts on the blocking pool, where a refusal leaves a record in one
 * process-wide registry. The commands work from that record alone: trusting takes the key bytes
 * filed at refusal time, so no new connection is needed. known_hosts is addressed by `host_text`,
 * the registry by host and port as given.
 */
#include "ssh/host_key_check.h"

#include <fmt/format.h>

#include "ssh/commands.h"
#include "ssh/session_actor.h"

namespace hv {

namespace kh = known_hosts;

namespace {
constexpr const char* kNoHome = "No home directory to find known_hosts in.";

// An empty list gives an empty string; two keys give "ssh-ed25519 SHA256:..., ssh-rsa SHA256:...".
std::string join_descriptions(const std::vector<kh::StoredKey>& keys) {
  std::string out;
  for (const auto& s : keys) {
    if (!out.empty()) out += ", ";
    out += kh::describe_stored_key(s.key);
  }
  return out;
}
}  // namespace

// Only fingerprints leave the process here. The offered key itself stays in `Pending`, and
// `trust_host_key` finds it again by host, port and fingerprint.
OrderedJson HostKeyConflict::to_json() const {
  return OrderedJson{{"host", host},
              {"port", port},
              {"storedFingerprint", stored_fingerprint},
              {"offeredFingerprint", offered_fingerprint},
              {"algorithm", algorithm},
              {"kind", kind}};
}

// A function-local static, so it is built on first use, and C++ guarantees that only once even
// when several threads arrive together.
HostKeyConflictRegistry& HostKeyConflictRegistry::instance() {
  static HostKeyConflictRegistry registry;
  return registry;
}

// The port is always part of this key, "example.org:22" included, whereas `kh::host_text` leaves
// out port 22. The two forms must not be swapped.
std::string HostKeyConflictRegistry::key(const std::string& host, std::uint16_t port) {
  return fmt::format("{}:{}", host, port);
}

void HostKeyConflictRegistry::record(HostKeyConflict conflict, kh::HostKey offered) {
  // The key is built before `conflict` is moved into the map entry; afterwards its host would be
  // in a moved-from state.
  std::string k = key(conflict.host, conflict.port);
  std::lock_guard lk(mu_);
  entries_.insert_or_assign(std::move(k), Pending{std::move(conflict), std::move(offered)});
}

// Returns a copy, so the caller can compare and write files without the mutex while other
// connections replace or remove the entry.
std::optional<HostKeyConflictRegistry::Pending> HostKeyConflictRegistry::get(const std::string& host,
                                                                             std::uint16_t port) const {
  std::string k = key(host, port);
  std::lock_guard lk(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool HostKeyConflictRegistry::remove(const std::string& host, std::uint16_t port) {
  std::string k = key(host, port);
  std::lock_guard lk(mu_);
  return entries_.erase(k) > 0;
}

// Comparison and erase happen under one lock. A separate `get` and `remove` would let a newer
// conflict slip in between and be erased unseen.
bool HostKeyConflictRegistry::remove_if_offered(const std::string& host, std::uint16_t port,
                                                const kh::HostKey& offered) {
  std::string k = key(host, port);
  std::lock_guard lk(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end() || !(it->second.offered == offered)) return false;
  entries_.erase(it);
  return true;
}

void HostKeyConflictRegistry::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

AppResult<kh::HostKey> read_server_key(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr)
    return unexpected(AppError::ssh(ssh_get_error(session)));
  // libssh 0.10 exports the blob publicly only in its Base64 form.
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  // The key is freed before the result is examined, so the failure return below cannot leak it;
  // `rc` and `b64` no longer depend on it. The Base64 text is likewise released as soon as it has
  // been decoded.
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) return unexpected(AppError::ssh("the server's host key cannot be exported"));
  auto blob = base64_decode(b64, B64::Standard);
  ssh_string_free_char(b64);
  std::optional<kh::HostKey> parsed;
  if (blob) parsed = kh::key_from_blob(*blob);
  if (!parsed) return unexpected(AppError::ssh("the server's host key cannot be read"));
  return std::move(*parsed);
}

void record_host_key_conflict(const std::string& host, std::uint16_t port, const kh::HostKey& offered,
                              const std::string& kind, std::string_view file_text) {
  std::string ht = kh::host_text(host, port);
  // A changed key is set against the stored keys of its own algorithm only. For a new algorithm
  // there are none, so every plain entry is listed: with ssh-ed25519 and ssh-rsa stored and an
  // ECDSA key offered, both stored keys are described.
  auto stored = kind == "changed" ? kh::keys_with_same_algorithm(file_text, ht, offered.type)
                                  : kh::host_entries(file_text, ht);
  HostKeyConflict c;
  c.host = host;
  c.port = port;
  // A failed lookup still files the conflict, with an empty stored fingerprint.
  c.stored_fingerprint = stored ? join_descriptions(*stored) : std::string();
  c.offered_fingerprint = kh::fingerprint_sha256(offered.blob);
  c.algorithm = offered.type;
  c.kind = kind;
  HostKeyConflictRegistry::instance().record(std::move(c), offered);
}

AppResult<void> check_server_key(const std::string& host, std::uint16_t port, const kh::HostKey& offered,
                                 const kh::KnownHostsFile& file) {
  // An unreadable file fails the connection (Io) rather than reading as empty.
  HV_TRY(text, file.read());
  std::string ht = kh::host_text(host, port);
  // An entry of this host that cannot be decoded ends the check here with an error, so the
  // verdicts below rest on entries that were all readable.
  HV_TRY(verdict, kh::check(text, ht, offered));
  switch (verdict.verdict) {
    case kh::Verdict::Known:
      return {};
    case kh::Verdict::Changed:
      record_host_key_conflict(host, port, offered, "changed", text);
      return unexpected(AppError::host_key_changed(host, port));
    case kh::Verdict::Revoked:
      // Not a conflict the user may resolve by trusting: the key was withdrawn on purpose.
      return unexpected(AppError::key(
          fmt::format("the host key offered by {}:{} is marked as revoked in known_hosts (line {})", host, port,
                      verdict.line)));
    // Absent only says that no entry has this key's algorithm. The lookup below separates a host
    // with no plain entries, which is learned, from one known by other algorithms, which is a
    // conflict.
    case kh::Verdict::Absent:
      break;
  }
  auto entries = kh::host_entries(text, ht);
  if (!entries || entries->empty()) {
    // A failure to learn does not refuse the server: the key has been checked as far as the
    // file allows; the next connection simply learns it again.
    (void)file.learn(ht, offered);
    return {};
  }
  // The caller gets the same error as for a changed key; the two cases differ only in the `kind`
  // on record.
  record_host_key_conflict(host, port, offered, "new-algorithm", text);
  return unexpected(AppError::host_key_changed(host, port));
}

// Without a home folder the check fails and the connection is refused, rather than going on
// unchecked.
AppResult<void> check_server_key(const std::string& host, std::uint16_t port, const kh::HostKey& offered) {
  auto path = kh::default_path();
  if (!path) return unexpected(AppError::key(kNoHome));
  return check_server_key(host, port, offered, kh::KnownHostsFile(*path));
}

// Host and key are taken by value and moved into the closure, so the work on the pool does not
// depend on the caller's variables.
Task<AppResult<void>> verify_server_key(std::string host, std::uint16_t port, kh::HostKey offered) {
  // Named before it is awaited (see run_blocking).
  auto check = [host = std::move(host), port, offered = std::move(offered)] {
    return check_server_key(host, port, offered);
  };
  co_return co_await run_blocking(std::move(check));
}

// `actor` is held by reference and must outlive the awaited call. A key that cannot be read ends
// the check before known_hosts is opened.
Task<AppResult<void>> check_host_key_on(SessionActor& actor, std::string host, std::uint16_t port) {
  auto key = co_await actor.call([](ssh_session s) { return read_server_key(s); });
  if (!key) co_return unexpected(std::move(key).error());
  co_return co_await verify_server_key(std::move(host), port, std::move(*key));
}

AppResult<void> trust_host_key(const std::string& host, std::uint16_t port, const std::string& fingerprint,
                               const std::optional<kh::KnownHostsFile>& file) {
  auto& registry = HostKeyConflictRegistry::instance();
  auto pending = registry.get(host, port);
  if (!pending) return unexpected(AppError::other("Nothing to accept: no host key conflict is on record for this server."));
  // Another connection may have replaced the record since the user saw it. Comparing fingerprints
  // ties the consent to the key that was displayed, not to whichever was filed last.
  if (kh::fingerprint_sha256(pending->offered.blob) != fingerprint)
    return unexpected(AppError::other(
        "The key this server offers is no longer the one you were shown. Nothing was changed. "
        "Connect again and compare the fingerprints afresh."));
  if (!file) {
    // Without a home folder there is no file to rewrite: a changed key, whose old entries
    // would have to go, fails as a rewrite; a key of a new algorithm only fails to be learnt.
    if (pending->conflict.kind == "changed") return unexpected(AppError::other(kNoHome));
    return unexpected(AppError::key(kNoHome));
  }
  // The file is written first and the record removed afterwards, so a failed write leaves the
  // conflict on record and the user can try again. The removal names the key because a newer
  // refusal may have been filed during the write.
  HV_TRY_VOID(file->replace_host_key(kh::host_text(host, port), pending->offered));
  registry.remove_if_offered(host, port, pending->offered);
  return {};
}

void register_hostkey_commands(CommandRegistry& reg) {
  reg.add_sync("ssh_host_key_conflict", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(host, std::string, "host");
    HV_ARG(port, std::uint16_t, "port");
    auto pending = HostKeyConflictRegistry::instance().get(host, port);
    // No conflict on record is an ordinary answer, null, and not an error.
    if (!pending) return Json(nullptr);
    return pending->conflict.to_json();
  });
  reg.add_sync("ssh_trust_host_key", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(host, std::string, "host");
    HV_ARG(port, std::uint16_t, "port");
    HV_ARG(fingerprint, std::string, "fingerprint");
    // Stays empty when there is no home folder; `trust_host_key` then picks the error that fits
    // the kind of conflict.
    std::optional<kh::KnownHostsFile> file;
    if (auto path = kh::default_path()) file.emplace(*path);
    return answer(trust_host_key(host, port, fingerprint, file));
  });
  reg.add_sync("ssh_forget_host_key_conflict", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(host, std::string, "host");
    HV_ARG(port, std::uint16_t, "port");
    // The result is ignored, so forgetting a conflict that is already gone succeeds too.
    HostKeyConflictRegistry::instance().remove(host, port);
    return Json(nullptr);
  });
}

}  // namespace hv
