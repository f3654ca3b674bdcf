// The lock-out guard: every check of a master password against a stored container goes
// through try_master_password, which refuses while a lock-out runs, counts failures and
// starts lock-outs that grow with the count. The count survives restarts in
// "vault.guard.json", one compact object {"failed":N,"locked_until":UNIX_SECONDS}.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "lib/json.h"
#include "lib/runtime.h"
#include "vault/container.h"
#include "vault/vault_state.h"

namespace hv {

struct Guard {
  std::uint32_t failed = 0;        // consecutive failures since the last success or reset
  std::uint64_t locked_until = 0;  // Unix seconds until which attempts are refused
  bool operator==(const Guard&) const = default;
};

OrderedJson to_json(const Guard& g);
// Either key order, white space, other keys skipped, or [failed, locked_until]; anything
// else (a key missing or repeated, a value that is not a fitting non-negative integer,
// trailing text) is none.
std::optional<Guard> parse_guard(std::string_view text);

// A missing, unreadable or malformed guard reads as a reset guard.
Guard read_guard(AppHandle& handle);
// Replaces the guard file atomically (0600); failures are ignored, as the count then stays
// at what was last stored.
void write_guard(AppHandle& handle, const Guard& g);

// The current Unix time in whole seconds; 0 for a clock before 1970.
std::uint64_t unix_now();

// The lock-out that a count reached by a failure starts: 0 below 5, then 30, 120, 600, 3600 s.
std::uint64_t lockout_period(std::uint32_t failed);
// The guard after one more failure at `now`: the count saturates at its maximum.
Guard count_failure(Guard g, std::uint64_t now);
// "Too many failed attempts. Please wait {} seconds." while a lock-out runs.
std::optional<AppError> lockout_refusal(const Guard& g, std::uint64_t now);
// "Wrong master password ({} failed attempts). Further attempts in {} seconds."
AppError lockout_started(const Guard& g);

// One attempt, for a caller on the blocking pool holding `attempt_lock`: refuses while a
// lock-out runs, else runs `open` (the check of the password, giving an AppResult) and
// counts its failure, or resets the guard after a success, as try_master_password says.
template <class Open>
std::invoke_result_t<Open&> attempt_master_password(AppHandle& handle, bool reset_on_success, Open&& open) {
  Guard g = read_guard(handle);
  if (auto refused = lockout_refusal(g, unix_now())) return unexpected(std::move(*refused));
  auto opened = open();
  if (opened) {
    // A guard that already reads as reset stays as it is: rewriting it (a flushed write
    // and rename) would only make unlocking slower.
    if (reset_on_success && g != Guard{}) write_guard(handle, Guard{});
    return opened;
  }
  // The lock-out runs from the end of the failed attempt.
  g = count_failure(g, unix_now());
  write_guard(handle, g);
  if (g.failed >= 5) return unexpected(lockout_started(g));
  return opened;
}

// Checks `password` against `container` under `attempt_lock`, guard read to guard write,
// the key derivation included (on the blocking pool). A success resets the guard, except
// for a password that only opens a file the user imports (`reset_on_success` false): a
// file whose password a guesser knows must not clear the count between guesses. The
// caller keeps both alive until the await ends.
Task<AppResult<OpenedVault>> try_master_password(AppHandle& handle, VaultState& state,
                                                 std::span<const std::uint8_t> container,
                                                 std::string_view password, bool reset_on_success = true);

}  // namespace hv
