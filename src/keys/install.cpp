// The authorized-keys installer. The key line reaches the server only as single-quoted
// shell words, and only once it has been checked to be one line of one key, so nothing in
// a pasted comment can change what the script does.
#include "keys/install.h"

#include <fmt/format.h>

#include "lib/encoding.h"
#include "ssh/exec.h"
#include "ssh/ssh_state.h"

namespace hv {
namespace {

constexpr std::string_view kNotAKey = "That does not look like a public key.";

// The installer: the quoted match pattern goes into the first {}, the quoted key line into
// the second. It leaves the file alone when a line holds the pattern, adds a missing line
// end before appending, and keeps the folder and file private to the account.
constexpr std::string_view kScript = R"sh(set -e
umask 077
mkdir -p "$HOME/.ssh"
touch "$HOME/.ssh/authorized_keys"
if grep -qF -- {} "$HOME/.ssh/authorized_keys"; then
  printf 'HALVARAN:present\n'
else
  if [ -s "$HOME/.ssh/authorized_keys" ] && [ -n "$(tail -c 1 "$HOME/.ssh/authorized_keys")" ]; then
    printf '\n' >> "$HOME/.ssh/authorized_keys"
  fi
  printf '%s\n' {} >> "$HOME/.ssh/authorized_keys"
  printf 'HALVARAN:added\n'
fi
chmod 700 "$HOME/.ssh"
chmod 600 "$HOME/.ssh/authorized_keys"
)sh";

// The fields of a line split at runs of Unicode White_Space.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    auto rest = trim_unicode_start(line.substr(pos));
    if (rest.empty()) break;
    std::size_t start = line.size() - rest.size();
    std::size_t end = start;
    while (end < line.size()) {
      std::size_t next = end;
      if (is_unicode_whitespace(utf8_next(line, next))) break;
      end = next;
    }
    out.push_back(line.substr(start, end - start));
    pos = end;
  }
  return out;
}

}  // namespace

AppResult<std::string> public_key_line(std::string_view text) {
  auto line = trim_unicode(text);
  auto refuse = [] { return AppResult<std::string>(unexpected(AppError::other(std::string(kNotAKey)))); };
  if (!line.starts_with("ssh-") && !line.starts_with("ecdsa-")) return refuse();
  // One line only: a second line would go into the file unchecked, and a NUL would end the
  // script early on the server.
  if (line.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return refuse();
  auto fields = fields_of(line);
  if (fields.size() < 2) return refuse();
  auto blob = base64_decode(fields[1]);
  if (!blob || blob->empty()) return refuse();
  return std::string(line);
}

std::string install_script(std::string_view key_line) {
  auto fields = fields_of(key_line);
  std::string pattern(fields.empty() ? key_line : fields[0]);
  if (fields.size() > 1) pattern += " " + std::string(fields[1]);
  return fmt::format(kScript, quote_shell_arg(pattern), quote_shell_arg(key_line));
}

AppResult<std::string> judge_install_output(std::string_view output) {
  if (output.find("HALVARAN:added") != std::string_view::npos) return std::string("added");
  if (output.find("HALVARAN:present") != std::string_view::npos) return std::string("present");
  return unexpected(AppError::other("The server did not confirm the change: " + std::string(trim_unicode(output))));
}

Task<AppResult<std::string>> install_public_key(SshState& state, std::string connection_id, std::string public_key) {
  auto line = public_key_line(public_key);
  if (!line) co_return unexpected(std::move(line).error());
  std::string script = install_script(*line);
  auto conn = co_await lookup_connection(state, connection_id);
  if (!conn) co_return unexpected(std::move(conn).error());
  auto output = co_await exec_with_timeout(**conn, std::move(script));
  if (!output) co_return unexpected(std::move(output).error());
  co_return judge_install_output(*output);
}

}  // namespace hv
