// An SFTP peer inside the test process for what a real server cannot be made to send:
// requests are decoded as they arrive and answered from a table with the packet codec,
// over an in-process transport. Every request but INIT is recorded, so a test can check
// what was sent and that nothing was.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.h"
#include "sftp/client.h"

namespace hv::test {

struct SftpRequest {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string path;                  // the first string: a path or a handle
  std::string target;                // RENAME's new path
  std::optional<sftp::Attrs> attrs;  // SETSTAT's and MKDIR's attributes
  std::uint64_t offset = 0;          // READ's offset and length
  std::uint32_t length = 0;
};

class ScriptedSftpPeer {
 public:
  ScriptedSftpPeer();

  // The answer to a request of `type` for `path` (the reply's id is the peer's to set).
  // Requests not in the table are answered "No such file".
  void on(std::uint8_t type, std::string path, sftp::Reply reply);
  // A folder: OPENDIR gives a handle, READDIR the entries in one batch and then EOF.
  void folder(std::string path, std::vector<sftp::NameEntry> entries);

  // A regular file: STAT reports its size, OPEN gives a handle and READ answers from
  // `data`. With `fail_after`, a READ that reaches that offset fails ("Failure") instead,
  // so a download breaks off half-way.
  void file(std::string path, std::string data, std::optional<std::uint64_t> fail_after = {});

  // A session on a fresh stream to this peer.
  AppResult<std::shared_ptr<SftpSession>> start_session();
  std::vector<SftpRequest> requests() const;
  std::vector<std::uint8_t> request_types() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Registers a connection record under `connection_id` whose SFTP slot already holds
// `session`, so commands reach the session without an SSH transport.
void add_sftp_connection(App& app, const std::string& connection_id, std::shared_ptr<SftpSession> session);

// A listing entry with the given mode (none: attributes without permissions) and size.
sftp::NameEntry name_entry(std::string name, std::optional<std::uint32_t> mode, std::optional<std::uint64_t> size = {});

}  // namespace hv::test
