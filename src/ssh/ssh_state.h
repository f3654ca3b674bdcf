// SshState: the registry of live SSH connections, by connectionId, and the connection
// record itself. Only ssh_connect inserts and only ssh_disconnect removes; every other
// SSH-based operation starts with `lookup_connection` and works on its own reference, so a
// record removed meanwhile stays valid for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "ssh/connection_end.h"
#include "ssh/session_actor.h"
#include "ssh/shell_input.h"
#include "ssh/terminal_output.h"

namespace hv {

// Filled by the SFTP module: its open session and the cache of the remote host's user and
// group names.
class SftpSession;
class OwnerNames;

// One live connection. Built once by ssh_connect and never changed afterwards except
// behind the three locks it carries (scrollback, sftp_session, owner_names), which are
// independent of each other and of the registry lock.
struct SshConnection {
  std::string host;      // the target's host text of the request, unchanged
  std::string username;  // the user name at the target
  std::string forward_key;  // "fwd-{n}"; the key of this connection's remote forwards
  // The jump hosts' sessions, first hop first; held so they live as long as the connection.
  std::vector<std::shared_ptr<SessionActor>> jump_handles;
  // The authenticated session with the target; every channel of the connection is opened
  // on it and the session is ended through it.
  std::shared_ptr<SessionActor> handle;
  // The way into the shell session loop; sends fail once its receiver has gone.
  ShellInputQueue::Sender input;
  std::shared_ptr<Locked<Scrollback>> scrollback;
  Locked<std::shared_ptr<SftpSession>> sftp_session;
  Locked<std::shared_ptr<OwnerNames>> owner_names;
  bool has_shell = false;
};

struct SshState {
  Locked<std::unordered_map<std::string, std::shared_ptr<SshConnection>>> connections;
  // Told of every connection's end; held apart from the registry so that the tasks that
  // announce an end keep only the hooks, never the records, alive.
  std::shared_ptr<ConnectionEndHooks> connection_end = std::make_shared<ConnectionEndHooks>();
};

// The record registered under `connection_id` (exact bytes), or NoConnection naming it.
Task<AppResult<std::shared_ptr<SshConnection>>> lookup_connection(SshState& state, const std::string& connection_id);

}  // namespace hv
