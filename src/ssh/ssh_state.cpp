// The connection registry's one look-up.
#include "ssh/ssh_state.h"

namespace hv {

Task<AppResult<std::shared_ptr<SshConnection>>> lookup_connection(SshState& state, const std::string& connection_id) {
  std::shared_ptr<SshConnection> found;
  {
    // The inner block ends before the result is built, so the registry's read lock is not held
    // while the caller uses the record.
    auto map = co_await state.connections.read();
    auto it = map->find(connection_id);
    if (it != map->end()) found = it->second;
  }
  if (!found) co_return unexpected(AppError::no_connection(connection_id));
  co_return found;
}

}  // namespace hv
