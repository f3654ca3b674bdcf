// The outcomes of the WireGuard protocol state: what a call asks its caller to do, and one
// stable word per kind of failure (these words appear in the tunnel's diagnostic lines).
#pragma once

#include <string_view>

#include "lib/expected.h"

namespace hv::wg {

enum class WgError {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  ConnectionExpired,
  UnderLoad,
};

std::string_view error_name(WgError e);

// A success with nothing to report, or the failure.
using WgDone = Expected<void, WgError>;
template <class T>
using WgExpected = hv::Expected<T, WgError>;

}  // namespace hv::wg
