// The host-key check of every SSH session (jump hosts and target alike) and the conflict
// flow behind it.
//
// Right after key exchange and before any authentication the session's actor reads the
// server's key (`read_server_key`, no I/O), then `verify_server_key` checks it against the
// user's known_hosts on the blocking pool: a known key passes, a new host is learned, a
// changed key or a new algorithm for a known host is refused with `HostKeyChanged` and filed
// in the `HostKeyConflictRegistry`. The web UI then reads the conflict and trusts or forgets
// it through the three synchronous commands registered by `register_hostkey_commands`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <libssh/libssh.h>

#include "lib/json_reader.h"
#include "lib/runtime.h"
#include "ssh/known_hosts.h"

namespace hv {

struct HostKeyConflict {
  std::string host;
  std::uint16_t port = 0;
  std::string stored_fingerprint;   // the stored keys concerned, described, joined by ", "
  std::string offered_fingerprint;
  std::string algorithm;
  std::string kind;  // "changed" or "new-algorithm"

  OrderedJson to_json() const;
};

// The pending conflicts of the process, by "{host}:{port}". The mutex is held only for one
// map operation, never across file access.
class HostKeyConflictRegistry {
 public:
  struct Pending {
    HostKeyConflict conflict;
    known_hosts::HostKey offered;
  };

  static HostKeyConflictRegistry& instance();

  // Files the conflict, replacing an earlier one for the same host and port.
  void record(HostKeyConflict conflict, known_hosts::HostKey offered);
  std::optional<Pending> get(const std::string& host, std::uint16_t port) const;
  bool remove(const std::string& host, std::uint16_t port);
  // Removes the entry only while it still holds this offered key (a newer refusal that
  // replaced it in the meantime stays).
  bool remove_if_offered(const std::string& host, std::uint16_t port, const known_hosts::HostKey& offered);
  void clear();

 private:
  static std::string key(const std::string& host, std::uint16_t port);
  mutable std::mutex mu_;
  std::map<std::string, Pending> entries_;
};

// The server's host key of a session whose key exchange has completed. Fails (Ssh) when
// the session has none or it cannot be exported.
AppResult<known_hosts::HostKey> read_server_key(ssh_session session);

// The check of one offered key for host and port against `file` (blocking file I/O).
AppResult<void> check_server_key(const std::string& host, std::uint16_t port, const known_hosts::HostKey& offered,
                                 const known_hosts::KnownHostsFile& file);
// The same against the user's ~/.ssh/known_hosts.
AppResult<void> check_server_key(const std::string& host, std::uint16_t port, const known_hosts::HostKey& offered);

// `check_server_key` on the blocking pool, for the connect step once it has read the key on
// the session's actor.
Task<AppResult<void>> verify_server_key(std::string host, std::uint16_t port, known_hosts::HostKey offered);

class SessionActor;
// The check as the connect step runs it once the actor's key exchange has completed and
// before any authentication: the key is read on the actor, the file is checked on the
// blocking pool.
Task<AppResult<void>> check_host_key_on(SessionActor& actor, std::string host, std::uint16_t port);

// Builds the conflict from the file text the check read and files it.
void record_host_key_conflict(const std::string& host, std::uint16_t port, const known_hosts::HostKey& offered,
                              const std::string& kind, std::string_view file_text);

// The body of ssh_trust_host_key, against `file`.
AppResult<void> trust_host_key(const std::string& host, std::uint16_t port, const std::string& fingerprint,
                               const std::optional<known_hosts::KnownHostsFile>& file);

}  // namespace hv
