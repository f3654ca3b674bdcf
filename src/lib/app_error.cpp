/*
 * Turns failures into the sentences shown to the user and into a shorter form for diagnostics. An
 * error carries its kind and a raw payload, and the kind's prefix is added only when display() is
 * called, so the payload can be rewrapped without stacking prefixes. Operating-system codes become
 * text as soon as the error is built. Serializing goes through display(), so the kind reaches the
 * receiver only as wording.
 */
#include "lib/app_error.h"

#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hv {

namespace {
const char* kind_name(AppError::Kind k) {
  switch (k) {
    case AppError::Kind::Ssh: return "Ssh";
    case AppError::Kind::Sftp: return "Sftp";
    case AppError::Kind::Io: return "Io";
    case AppError::Kind::Key: return "Key";
    case AppError::Kind::Json: return "Json";
    case AppError::Kind::Auth: return "Auth";
    case AppError::Kind::NoConnection: return "NoConnection";
    case AppError::Kind::HostKeyChanged: return "HostKeyChanged";
    case AppError::Kind::Vault: return "Vault";
    case AppError::Kind::Other: return "Other";
  }
  return "?";
}

// The system's sentence for an errno value, with the code as the platform shows it.
std::string describe_errno(int err) {
  char buf[256];
  // The returned pointer may be to a fixed string and not to `buf`, so only the returned text is
  // used. Code 2 gives "No such file or directory (os error 2)".
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
  return fmt::format("{} (os error {})", text, err);
}
}  // namespace

AppError AppError::io(const std::error_code& ec) {
  // On POSIX both categories number their errors by errno. Another category's value would be
  // looked up as an unrelated errno, so its own message is taken instead.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_errno(ec.value());
  return io(ec.message());
}

AppError AppError::io_errno(int err) { return {Kind::Io, describe_errno(err)}; }

AppError AppError::host_key_changed(std::string host, std::uint16_t port) {
  return {Kind::HostKeyChanged, std::move(host), port};
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Ssh: return "SSH error: " + message_;
    case Kind::Sftp: return "SFTP error: " + message_;
    case Kind::Io: return "I/O error: " + message_;
    case Kind::Key: return "Key error: " + message_;
    case Kind::Json: return "JSON error: " + message_;
    case Kind::Auth: return "Authentication failed: " + message_;
    case Kind::NoConnection: return "Connection " + message_ + " not found";
    case Kind::HostKeyChanged:
      // Host and port appear twice: first in the bracketed tag, then in the sentence. Host
      // "example.org" and port 22 begin the text with "host-key-changed[example.org|22]:".
      return fmt::format(
          "host-key-changed[{}|{}]: The host key offered by {}:{} is not the one stored for it. "
          "This is what a machine-in-the-middle attack looks like, and also what a reinstalled or "
          "replaced server looks like.",
          message_, port_, message_, port_);
    case Kind::Vault: return "Vault: " + message_;
    case Kind::Other: return message_;
  }
  return message_;
}

std::string AppError::debug() const {
  if (kind_ == Kind::HostKeyChanged) return fmt::format("HostKeyChanged({}, {})", message_, port_);
  return fmt::format("{}({})", kind_name(kind_), message_);
}

// dump() adds the quotes and escapes, and by default throws on text that is not valid UTF-8, so
// messages must be UTF-8 by the time they get here.
std::string serialize_app_error(const AppError& e) { return nlohmann::json(e.display()).dump(); }

// Rewraps message(), not display(): an Sftp error "denied" reads "I/O error: denied", without the
// SFTP prefix. The new error's status is 0, while an Io error passes through with its status kept.
AppError as_io(const AppError& e) { return e.kind() == AppError::Kind::Io ? e : AppError::io(e.message()); }

}  // namespace hv
