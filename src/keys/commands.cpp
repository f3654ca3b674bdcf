// The key commands: key_generate, key_inspect, key_import, import_read_file and
// ssh_install_public_key. Key derivations and file reads run on the blocking pool, so a
// protected key or a large file never holds up a runtime worker.
#include <fcntl.h>

#include <fmt/format.h>

#include "keys/commands.h"
#include "lib/app.h"
#include "keys/install.h"
#include "keys/key_record.h"
#include "lib/fs_util.h"
#include "ssh/private_key.h"
#include "ssh/ssh_state.h"

namespace hv {
namespace {

// 16777216 bytes. A file of exactly this size is accepted, one byte more is refused.
constexpr std::uint64_t kImportLimit = 16 * 1024 * 1024;

// Takes the argument by reference so that it can wipe the caller's plain string once the copy
// exists. No passphrase stays distinct from an empty one, which comes back as an empty
// `SecureString`.
std::optional<SecureString> secret_of(std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  SecureString out = secure_copy(*s);
  wipe(*s);
  return out;
}

// Blocking, so it is called through `key_answer`. The text is moved into `load_private_key`, which
// leaves no second copy in this function, and the key's suggested name comes from the path.
AppResult<GeneratedKey> import_key(const std::string& path, const std::optional<SecureString>& passphrase) {
  auto text = read_key_file_text(path);
  if (!text) return unexpected(AppError::other("Key file not readable: " + text.error().message()));
  if (!utf8_valid(std::string_view(text->data(), text->size())))
    return unexpected(AppError::other("Key file not readable: the file is not valid UTF-8 text"));
  auto record = load_private_key(std::move(*text), suggested_name_for(path), passphrase);
  if (record) record->encrypted = passphrase.has_value();
  return record;
}

// Checks the size twice: before reading, so a huge file is refused without loading it, and again
// on the bytes that arrived. Base64 turns 3 bytes into 4 characters, so a file at the limit
// answers with 22369624 characters.
AppResult<std::string> read_file_base64(const std::string& path) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return unexpected(AppError::other("File not readable: " + file.error().message()));
  auto too_large = [](std::uint64_t size) {
    // A file of 20971520 bytes reads "20.0 MB, limit 16 MB"; both figures divide by 1048576.
    return AppError::other(fmt::format("File is too large ({:.1f} MB, limit {} MB)", double(size) / 1048576.0,
                                       kImportLimit / 1048576));
  };
  if (file->size > kImportLimit) return unexpected(too_large(file->size));
  // The size fstat reported is not the end: a file may grow while it is read.
  auto bytes = read_at_most(*file, kImportLimit);
  if (!bytes) return unexpected(AppError::other("File not readable: " + bytes.error().message()));
  if (bytes->size() > kImportLimit) return unexpected(too_large(std::max<std::uint64_t>(bytes->size(), file->size)));
  return base64_encode(*bytes);
}

// Runs a key step on the blocking pool and answers with its record.
template <class F>
Task<CommandOutcome> key_answer(F work) {
  // The three commands that answer with a key record share this path. `work` is moved to the pool,
  // so it should own what it uses, and its failure becomes the command's error answer.
  auto key = co_await run_blocking(std::move(work));
  if (!key) co_return answer_error(key.error());
  co_return to_json(*key);
}

}  // namespace

void register_keys_commands(CommandRegistry& reg) {
  reg.add_async("key_generate", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(comment, std::optional<std::string>, "comment");
    HV_CO_ARG(passphrase_arg, std::optional<std::string>, "passphrase");
    auto passphrase = secret_of(passphrase_arg);
    // A missing comment becomes empty text, while a missing passphrase is passed on as missing.
    auto work = [comment = comment.value_or(""), passphrase = std::move(passphrase)] {
      return generate_key(comment, passphrase);
    };
    co_return co_await key_answer(std::move(work));
  });

  reg.add_async("key_inspect", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(text, std::string, "privateKey");
    HV_CO_ARG(passphrase_arg, std::optional<std::string>, "passphrase");
    auto passphrase = secret_of(passphrase_arg);
    SecureString secret = secure_copy(text);
    wipe(text);
    // `mutable` lets the body move the key text out of the closure; in a const closure the
    // captured text could not be moved. The work can therefore run only once.
    auto work = [secret = std::move(secret), passphrase = std::move(passphrase)]() mutable {
      return load_private_key(std::move(secret), "Pasted key", passphrase);
    };
    co_return co_await key_answer(std::move(work));
  });

  reg.add_async("key_import", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(path, std::string, "path");
    HV_CO_ARG(passphrase_arg, std::optional<std::string>, "passphrase");
    auto passphrase = secret_of(passphrase_arg);
    auto work = [path = std::move(path), passphrase = std::move(passphrase)] { return import_key(path, passphrase); };
    co_return co_await key_answer(std::move(work));
  });

  reg.add_async("import_read_file", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(path, std::string, "path");
    auto work = [path = std::move(path)] { return read_file_base64(path); };
    // The result is plain text and not a key record, so it goes through `answer` instead of
    // `key_answer`.
    co_return answer(co_await run_blocking(std::move(work)));
  });

  reg.add_async("ssh_install_public_key", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    // Read as any text: the key check below refuses a NUL with its own sentence.
    HV_CO_ARG(public_key, jr::AnyText, "publicKey");
    auto& state = ctx.app.state<SshState>();
    // Awaited directly and not sent to the blocking pool, because this step is itself a task that
    // works through the SSH state.
    co_return answer(co_await install_public_key(state, std::move(connection_id), std::move(public_key)));
  });
}

}  // namespace hv
