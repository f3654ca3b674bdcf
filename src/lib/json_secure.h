// Writing a JSON value that holds a secret (a setup code, decrypted vault text): the text is
// built in a wiping string, and the writer's own scratch buffer is wiped when it is done, so
// no copy of the secret stays behind in freed or stack memory.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "lib/app_error.h"
#include "lib/json.h"
#include "lib/secure_buffer.h"

namespace hv {

// Compact JSON text of `value` (indented by `indent` spaces when it is not negative).
// Text that is not valid UTF-8 fails with a Json error instead of being written; the error
// never quotes the offending bytes (the library's own message does, and they are secret).
template <class BasicJson>
AppResult<SecureString> dump_secure(const BasicJson& value, int indent = -1) {
  using Serializer = nlohmann::detail::serializer<BasicJson>;
  SecureString out;
  out.reserve(128);
  alignas(Serializer) unsigned char storage[sizeof(Serializer)];
  auto* writer = new (storage) Serializer(nlohmann::detail::output_adapter<char, SecureString>(out), ' ',
                                          nlohmann::detail::error_handler_t::strict);
  bool written = true;
  try {
    writer->dump(value, indent >= 0, false, indent >= 0 ? static_cast<unsigned>(indent) : 0u);
  } catch (const nlohmann::json::exception&) {
    written = false;
  }
  writer->~Serializer();
  wipe(storage, sizeof storage);
  if (!written) {
    wipe(out);
    return unexpected(AppError::json("the document holds text that is not valid UTF-8"));
  }
  return out;
}

// Overwrites every text inside `value` (members and items at any depth) before it is freed:
// command arguments may carry a password or a passphrase anywhere in a nested record. The
// walk keeps its own list instead of recursing, so no nesting depth can exhaust the stack.
template <class BasicJson>
void wipe_texts(BasicJson& value) {
  std::vector<BasicJson*> pending{&value};
  while (!pending.empty()) {
    BasicJson* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      wipe(v->template get_ref<typename BasicJson::string_t&>());
    } else if (v->is_structured()) {
      for (auto& item : *v) pending.push_back(&item);
    }
  }
}

}  // namespace hv
