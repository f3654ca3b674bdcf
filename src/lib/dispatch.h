// The command dispatcher: the web UI reaches the native side only through named commands.
// The table below lists the 91 command names of the system, each synchronous (run on the
// thread that delivered the call, the shell's main thread) or asynchronous (moved into a
// task on the runtime at once). A module binds its bodies to names when the registry is
// built; a name without a body is not a command.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/app_error.h"
#include "lib/json_reader.h"
#include "lib/json_secure.h"
#include "lib/runtime.h"
#include "lib/secure_buffer.h"
#include "lib/ticket_line.h"

namespace hv {

class App;

// One call as the shell delivers it. `reply` is called exactly once: (true, value) resolves
// the call, (false, value) rejects it.
struct CommandCall {
  std::string name;
  Json args = Json::object();
  bool bytes_payload = false;  // the IPC call carried raw bytes instead of JSON arguments
  std::string window = "main";
  std::function<void(bool ok, OrderedJson value)> reply;
};

// One message of the web UI ({"cmd": NAME, "args": {...}, "bytes": true}) or one line of the
// test driver (the same with "id"), read by `read_command_message`: the window shell and the
// driver both read their messages through it, so the record readers see every argument as
// the page sent it, a repeated key included (a record that refuses one then says so).
struct CommandMessage {
  std::string name;
  Json args = Json::object();  // "args"; an empty object when absent
  bool bytes_payload = false;  // "bytes" is true
  Json id;                     // "id" (the driver's answers carry it); null when absent
};

// Parses the text once, noting repeated keys for the record readers (jr::parse's
// keep_duplicates). The note stays inside `args`, where only the record readers look and
// a generic document read from it (jr::Reader<Json>) drops it; `id` is given without it.
// Fails, with jr::parse's reason or "not a JSON object with a \"cmd\" text", when the
// text is no such message.
Expected<CommandMessage, std::string> read_command_message(std::string_view text);

// What a body answers: a JSON result (members in the order the body wrote them), or the
// rejection text.
using CommandOutcome = Expected<OrderedJson, std::string>;

// Reads one argument by its camelCase key; failures come back as the whole rejection text.
// A string holding a NUL character, anywhere in the argument, is refused before the body
// sees it; only arguments read as `jr::AnyText` (raw terminal input, file contents) may
// carry one.
class Args {
 public:
  Args(std::string_view command, Json args, bool bytes_payload)
      : command_(command), args_(std::move(args)), bytes_(bytes_payload) {}
  Args(Args&&) = default;
  Args& operator=(Args&&) = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  // Every text of the call is overwritten when the call is done with it, so a password
  // inside a nested record (`params.password`, a jump host's) never stays in freed memory.
  ~Args() { wipe_texts(args_); }

  template <class T>
  Expected<T, std::string> get(std::string_view key) const {
    if (bytes_)
      return unexpected(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                              command_, key)));
    const Json* v = find(key);
    if (!v) {
      if constexpr (jr::IsOptional<T>::value) return T{};
      return unexpected(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    if constexpr (!std::is_same_v<T, jr::AnyText> && !std::is_same_v<T, std::optional<jr::AnyText>>) {
      if (auto at = jr::nul_position(*v)) return unexpected(wrap(key, jr::nul_refused(*at)));
    }
    auto r = jr::read<T>(*v);
    if (!r) return unexpected(wrap(key, r.error()));
    return std::move(*r);
  }

  // Reads a record with its own reader function (Json -> Expected<T, reason>).
  template <class T, class F>
  Expected<T, std::string> get_with(std::string_view key, F&& reader) const {
    if (bytes_)
      return unexpected(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                              command_, key)));
    const Json* v = find(key);
    if (!v) return unexpected(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
    if (auto at = jr::nul_position(*v)) return unexpected(wrap(key, jr::nul_refused(*at)));
    Expected<T, std::string> r = reader(*v);
    if (!r) return unexpected(wrap(key, r.error()));
    return std::move(*r);
  }

  std::string_view command() const { return command_; }
  const Json& raw() const { return args_; }

  // Overwrites a text argument (a password) in place, once the body is done with it.
  void wipe_text(std::string_view key) {
    if (!args_.is_object()) return;
    auto it = args_.find(key);
    if (it != args_.end() && it->is_string()) wipe(it->get_ref<std::string&>());
  }

 private:
  const Json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  std::string wrap(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
  }
  std::string_view command_;
  Json args_;
  bool bytes_;
};

struct CommandContext {
  App& app;
  Args args;
  // The call's place on the line its command names as its place (see add_async); a
  // default place otherwise.
  TicketLine::Place place;
};

using SyncBody = std::function<CommandOutcome(CommandContext&)>;
using AsyncBody = std::function<Task<CommandOutcome>(CommandContext&)>;

struct CommandInfo {
  std::string_view name;
  bool sync;
};

// Every command of the system; the names are sorted so that matching is a binary search.
extern const std::array<CommandInfo, 91> kCommandTable;
std::optional<std::size_t> find_command(std::string_view name);

class CommandRegistry {
 public:
  void add_sync(std::string_view name, SyncBody body);
  // A command that writes a stored file names it in `line` (its file name, a text that
  // lives as long as the program): its calls then take a ticket of that file's line at
  // dispatch, in the order they arrive, and run one after another in that order, with
  // every other call that writes the same file. A command that writes a file only after a
  // wait elsewhere (the network) names that file's line as `place` instead: its calls take
  // a place there at dispatch (TicketLine::Place, in CommandContext::place), which holds up
  // none of the file's other writers, and apply their write at that place or not at all.
  void add_async(std::string_view name, AsyncBody body, std::string_view line = {}, std::string_view place = {});
  bool has_body(std::string_view name) const;
  const SyncBody* sync_body(std::size_t index) const;
  const AsyncBody* async_body(std::size_t index) const;
  std::string_view line_of(std::size_t index) const { return lines_[index]; }
  std::string_view place_of(std::size_t index) const { return places_[index]; }

 private:
  std::array<SyncBody, 91> sync_{};
  std::array<AsyncBody, 91> async_{};
  std::array<std::string_view, 91> lines_{};
  std::array<std::string_view, 91> places_{};
};

// Takes one call. Returns false, without answering, when the name is not a command; the
// caller then answers with `command_not_found`.
bool dispatch_command(App& app, CommandCall&& call);
std::string command_not_found(std::string_view name);

// Turns a result into the answer of a command.
template <class T>
CommandOutcome answer(AppResult<T>&& r) {
  if (!r) return unexpected(r.error().display());
  if constexpr (std::is_same_v<T, OrderedJson>) return std::move(*r);
  else return OrderedJson(std::move(*r));
}
inline CommandOutcome answer(AppResult<void>&& r) {
  if (!r) return unexpected(r.error().display());
  return OrderedJson(nullptr);
}
inline CommandOutcome answer_error(const AppError& e) { return unexpected(e.display()); }

}  // namespace hv

// Reads an argument or ends the body with its rejection text.
#define HV_ARG(var, type, key)                                   \
  auto var##_arg_ = ctx.args.get<type>(key);                     \
  if (!var##_arg_) return ::hv::unexpected(std::move(var##_arg_).error()); \
  auto var = std::move(*var##_arg_)

#define HV_CO_ARG(var, type, key)                                \
  auto var##_arg_ = ctx.args.get<type>(key);                     \
  if (!var##_arg_) co_return ::hv::unexpected(std::move(var##_arg_).error()); \
  auto var = std::move(*var##_arg_)
