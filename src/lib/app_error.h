// AppError: the one error type of the native side. Its display text is the whole of what
// the web UI ever sees of a failure; build the sentence where the failure is understood
// and pass the error up unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "lib/expected.h"

namespace hv {

class AppError {
 public:
  enum class Kind : std::uint8_t {
    Ssh,             // "SSH error: {}"
    Sftp,            // "SFTP error: {}"
    Io,              // "I/O error: {}"
    Key,             // "Key error: {}"
    Json,            // "JSON error: {}"
    Auth,            // "Authentication failed: {}"
    NoConnection,    // "Connection {} not found"
    HostKeyChanged,  // tagged host-key sentence
    Vault,           // "Vault: {}"
    Other,           // the text alone
  };

  static AppError ssh(std::string m) { return {Kind::Ssh, std::move(m)}; }
  static AppError sftp(std::string m) { return {Kind::Sftp, std::move(m)}; }
  static AppError io(std::string m) { return {Kind::Io, std::move(m)}; }
  // An operating-system failure, described the way the system describes it.
  static AppError io(const std::error_code& ec);
  static AppError io_errno(int err);
  static AppError key(std::string m) { return {Kind::Key, std::move(m)}; }
  static AppError json(std::string m) { return {Kind::Json, std::move(m)}; }
  static AppError auth(std::string m) { return {Kind::Auth, std::move(m)}; }
  static AppError no_connection(std::string id) { return {Kind::NoConnection, std::move(id)}; }
  static AppError host_key_changed(std::string host, std::uint16_t port);
  static AppError vault(std::string m) { return {Kind::Vault, std::move(m)}; }
  static AppError other(std::string m) { return {Kind::Other, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The payload: the wrapped message or text (the host for HostKeyChanged).
  const std::string& message() const { return message_; }
  std::uint16_t port() const { return port_; }
  // The status code of the peer's answer that the failure reports (an SFTP status), 0 when
  // it reports none: callers decide on the code, never on the wording of the message.
  std::uint32_t status() const { return status_; }
  AppError with_status(std::uint32_t code) && {
    status_ = code;
    return std::move(*this);
  }

  // The display text the web UI receives.
  std::string display() const;
  // Variant name and payload, for diagnostics only; never shown to the web UI.
  std::string debug() const;

 private:
  AppError(Kind k, std::string m, std::uint16_t port = 0) : kind_(k), message_(std::move(m)), port_(port) {}
  Kind kind_;
  std::string message_;
  std::uint16_t port_;
  std::uint32_t status_ = 0;
};

// The serialized form of an error: one JSON string holding its display text.
std::string serialize_app_error(const AppError& e);

// The failure as an I/O error with its message (an I/O error stays as it is): how a file
// operation reports a failure of the remote steps it took.
AppError as_io(const AppError& e);

template <class T>
using AppResult = Expected<T, AppError>;

}  // namespace hv
