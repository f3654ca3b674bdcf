// Writing a JSON value that holds a secret (a setup code, decrypted vault text): the text is
// built in a wiping string, and the writer's own scratch buffer is wiped when it is done, so
// no copy of the secret stays behind in freed or stack memory.
#pragma once

#include <new>
#include <string>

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

}  // namespace hv
