// Drives dispatch_command from a test and waits for the answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "lib/app.h"
#include "lib/dispatch.h"

namespace hv::test {

struct Answer {
  bool taken = false;
  bool ok = false;
  OrderedJson value;  // as the shell would send it: members in the order written
  // The rejection text (empty for a resolved call).
  std::string error() const { return !ok && value.is_string() ? value.get<std::string>() : std::string(); }
};

// Sends one call and waits (at most `timeout`) for its answer.
inline Answer invoke(App& app, std::string name, Json args = Json::object(),
                     std::chrono::milliseconds timeout = std::chrono::seconds(60), bool bytes_payload = false) {
  auto promise = std::make_shared<std::promise<std::pair<bool, OrderedJson>>>();
  auto future = promise->get_future();
  CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.bytes_payload = bytes_payload;
  call.reply = [promise](bool ok, OrderedJson v) { promise->set_value({ok, std::move(v)}); };
  Answer a;
  a.taken = dispatch_command(app, std::move(call));
  if (!a.taken) return a;
  if (future.wait_for(timeout) != std::future_status::ready) {
    a.ok = false;
    a.value = "test: no answer in time";
    return a;
  }
  auto [ok, v] = future.get();
  a.ok = ok;
  a.value = std::move(v);
  return a;
}

// Sends one message as the page writes it ({"cmd": ..., "args": ...}), read by the same
// function as the window shell's and the driver's, so that a repeated key reaches the
// record readers as it would there. A text that is no message answers its reason, untaken.
inline Answer invoke_message(App& app, std::string_view text,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto message = read_command_message(text);
  if (!message) {
    Answer a;
    a.value = message.error();
    return a;
  }
  return invoke(app, std::move(message->name), std::move(message->args), timeout, message->bytes_payload);
}

}  // namespace hv::test
