/*
 * Keeps the count of failed master-password attempts in a small JSON file and turns it into
 * waiting times. An attempt reads the guard, is refused while the clock is before locked_until,
 * and otherwise runs its check; a failure passes through count_failure and back to disk. The file
 * has no lock of its own, so try_master_password holds attempt_lock around the whole sequence: two
 * attempts reading the same count would record one failure between them.
 */
#include "vault/guard.h"

#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "lib/fs_util.h"
#include "lib/json_reader.h"
#include "vault/vault_files.h"

namespace hv {

namespace {
// Far above any real guard; a larger file is not one.
constexpr std::uint64_t kGuardReadLimit = 4096;
}  // namespace

OrderedJson to_json(const Guard& g) {
  OrderedJson j = OrderedJson::object();
  j["failed"] = g.failed;
  j["locked_until"] = g.locked_until;
  return j;
}

std::optional<Guard> parse_guard(std::string_view text) {
  auto parsed = jr::parse(text, /*keep_duplicates=*/true);
  if (!parsed) return std::nullopt;
  // The order matters for the array form: [5, 1030] reads as failed 5 and locked_until 1030.
  static const std::array<jr::Field<Guard>, 2> fields{
      jr::field("failed", &Guard::failed),
      jr::field("locked_until", &Guard::locked_until),
  };
  jr::RecordRules rules{.name = "Guard", .refuse_unknown = false, .refuse_duplicates = true, .allow_array = true};
  auto g = jr::read_record(*parsed, rules, fields);
  if (!g) return std::nullopt;
  return *g;
}

Guard read_guard(AppHandle& handle) {
  auto path = guard_file_path(handle);
  if (!path) return {};
  auto text = read_regular_file(*path, kGuardReadLimit);
  if (!text || text->size() > kGuardReadLimit) return {};
  return parse_guard(*text).value_or(Guard{});
}

void write_guard(AppHandle& handle, const Guard& g) {
  auto path = guard_file_path(handle);
  if (!path) return;
  const std::string text = to_json(g).dump();
  (void)atomic_replace_named(*path, guard_temporary_name(), as_bytes(text), 0600);
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t lockout_period(std::uint32_t failed) {
  // Tested from the highest threshold down, so the first match is the longest period due: 9
  // failures pass over 15 and 12 and give 120.
  if (failed >= 15) return 3600;
  if (failed >= 12) return 600;
  if (failed >= 8) return 120;
  if (failed >= 5) return 30;
  return 0;
}

Guard count_failure(Guard g, std::uint64_t now) {
  // Wrapping to 0 would end the lock-outs.
  if (g.failed < std::numeric_limits<std::uint32_t>::max()) ++g.failed;
  // A fifth failure at 1000 gives 1030; below five, locked_until keeps its old value.
  if (auto period = lockout_period(g.failed)) g.locked_until = now + period;
  return g;
}

std::optional<AppError> lockout_refusal(const Guard& g, std::uint64_t now) {
  // This return also keeps the unsigned subtraction below from wrapping.
  if (now >= g.locked_until) return std::nullopt;
  return AppError::vault(fmt::format("Too many failed attempts. Please wait {} seconds.", g.locked_until - now));
}

AppError lockout_started(const Guard& g) {
  return AppError::vault(fmt::format("Wrong master password ({} failed attempts). Further attempts in {} seconds.",
                                     g.failed, lockout_period(g.failed)));
}

Task<AppResult<OpenedVault>> try_master_password(AppHandle& handle, VaultState& state,
                                                 std::span<const std::uint8_t> container,
                                                 std::string_view password, bool reset_on_success) {
  auto held = co_await state.attempt_lock.lock();
  auto attempt = [&handle, container, password, reset_on_success]() {
    return attempt_master_password(handle, reset_on_success, [&] { return open_vault(container, password); });
  };
  auto result = co_await run_blocking(std::move(attempt));
  co_return std::move(result);
}

}  // namespace hv
