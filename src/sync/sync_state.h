// SyncState: a record without data; the sync commands keep their state in VaultState and
// in their settings file.
#pragma once

namespace hv {

struct SyncState {};

}  // namespace hv
