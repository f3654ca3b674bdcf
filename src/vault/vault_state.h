// VaultState: the unlocked vault (derived key and master password), absent while locked,
// behind the mutex that serialises every vault operation.
#pragma once

#include <optional>

#include "lib/runtime.h"
#include "lib/secure_buffer.h"

namespace hv {

struct UnlockedVault {
  SecureBytes key;
  SecureString master_password;
};

struct VaultState {
  Locked<std::optional<UnlockedVault>> unlocked;
  AsyncMutex operations;
};

}  // namespace hv
