// The end of a connection, announced by the SSH core to whoever registered for it at
// set-up: the modules above ssh (the assistant bridge, which withdraws its share of the
// connection) learn of it this way, so that ssh never includes them. The announcement is
// made once per ended connection, after its last output has been delivered and before the
// web UI hears "ssh://closed", by the shell session loop or by the watcher of a connection
// without a shell.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime.h"

namespace hv {

class ConnectionEndHooks {
 public:
  // Called with the connection's id; the announcement waits for it to finish. An observer
  // holds no lock of its own across a wait and must not fail: a failure is ignored.
  using Observer = std::function<Task<>(const std::string& connection_id)>;

  // Observers run in the order they were added.
  void add(Observer observer);

  // Runs every observer in turn with the id. The list is copied first, so an observer
  // added meanwhile sees the next end, not this one, and no lock is held while one runs.
  Task<> announce(const std::string& connection_id) const;

 private:
  mutable std::mutex mu_;
  std::vector<Observer> observers_;
};

}  // namespace hv
