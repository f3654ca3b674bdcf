// The login step machine. Each state makes one libssh request; libssh keeps the request in
// flight across "again" answers, so re-running a state re-runs the same call until it has
// its reply. Transitions that need no reply run on at once within the same step.
#include "ssh/auth.h"

#include <poll.h>

#include <algorithm>

#include "ssh/agent_client.h"
#include "ssh/private_key.h"

namespace hv {

const char* auth_method_name(AuthMethodKind kind) {
  switch (kind) {
    case AuthMethodKind::None: return "none";
    case AuthMethodKind::Password: return "password";
    case AuthMethodKind::PublicKey: return "publickey";
    case AuthMethodKind::HostBased: return "hostbased";
    case AuthMethodKind::KeyboardInteractive: return "keyboard-interactive";
  }
  return "none";
}

AuthMethodList auth_methods_from_mask(int mask) {
  AuthMethodList out;
  if (mask < 0) return out;
  if (mask & SSH_AUTH_METHOD_NONE) out.push_back(AuthMethodKind::None);
  if (mask & SSH_AUTH_METHOD_PASSWORD) out.push_back(AuthMethodKind::Password);
  if (mask & SSH_AUTH_METHOD_PUBLICKEY) out.push_back(AuthMethodKind::PublicKey);
  if (mask & SSH_AUTH_METHOD_HOSTBASED) out.push_back(AuthMethodKind::HostBased);
  if (mask & SSH_AUTH_METHOD_INTERACTIVE) out.push_back(AuthMethodKind::KeyboardInteractive);
  return out;
}

std::string describe_auth_methods(const AuthMethodList& methods) {
  if (methods.empty()) return "none";
  std::string out;
  for (auto m : methods) {
    if (!out.empty()) out += ", ";
    out += auth_method_name(m);
  }
  return out;
}

namespace {

constexpr int kMaxKbdintReplies = 10;

bool holds(const AuthMethodList& m, AuthMethodKind k) { return std::find(m.begin(), m.end(), k) != m.end(); }

AppResult<void> ok() { return {}; }

AppResult<void> rejection(const AuthMethodList& m) {
  if (m.empty()) return unexpected(AppError::auth("Server rejected the credentials"));
  return unexpected(AppError::auth("Server rejected the credentials. It accepts: " + describe_auth_methods(m) + "."));
}

}  // namespace

struct Authenticator::Impl {
  enum class State {
    Start,
    PasswordKey,      // the password method's key-first attempt
    PasswordNone,     // the "none" probe
    PasswordSend,
    KbdintStart,
    KbdintAnswer,
    KeyAuth,
    AgentOpen,
    AgentNextKey,
    AgentTry,
  };

  Impl(ssh_session s, AuthParams p, std::optional<PreparedKey> k)
      : session(s), params(std::move(p)), prepared(std::move(k)) {}

  ssh_session session;
  AuthParams params;
  std::optional<PreparedKey> prepared;
  State state = State::Start;
  SshKey key;
  int kbdint_replies = 0;
  std::unique_ptr<AgentSigningRelay> relay;
  std::vector<AgentIdentity> identities;
  std::size_t next_identity = 0;

  const char* user() const { return params.username.c_str(); }
  AppError library_error() const { return AppError::ssh(ssh_get_error(session)); }
  AuthMethodList server_methods() const { return auth_methods_from_mask(ssh_userauth_list(session, nullptr)); }
  bool has_password() const { return params.password && !params.password->empty(); }

  // libssh picks the RSA signature hash itself from the server's "server-sig-algs" (SHA-512
  // before SHA-256, else the old SHA-1 "ssh-rsa") and applies it to RSA keys only, so asking
  // for it comes down to whether the session is still there to ask.
  AppResult<void> best_rsa_hash() const {
    if (!ssh_is_connected(session)) return unexpected(library_error());
    return ok();
  }

  AuthStep step();
  AuthStep start();
  AuthStep after_probe(const AuthMethodList& m);
  AuthStep kbdint_reply(int rc);
  AuthStep agent_open();
};

AuthStep Authenticator::Impl::start() {
  const std::string& method = params.auth_method;
  if (!prepared) prepared = prepare_key(params);
  if (method == "password") {
    if (prepared->key && *prepared->key) key = std::move(*prepared->key).value();
    if (key) {
      (void)best_rsa_hash();  // a failure here only means "no hash"
      state = State::PasswordKey;
    } else {
      state = State::PasswordNone;
    }
    return std::nullopt;
  }
  if (method == "key") {
    auto& loaded = prepared->key;
    if (!loaded) return AppResult<void>(unexpected(AppError::auth("Neither key material nor key path provided")));
    if (!*loaded) return AppResult<void>(unexpected(std::move(*loaded).error()));
    key = std::move(**loaded);
    if (auto h = best_rsa_hash(); !h) return AppResult<void>(unexpected(std::move(h).error()));
    state = State::KeyAuth;
    return std::nullopt;
  }
  if (method == "agent") {
    state = State::AgentOpen;
    return std::nullopt;
  }
  return AppResult<void>(unexpected(AppError::auth("Unknown authentication method: " + method)));
}

AuthStep Authenticator::Impl::after_probe(const AuthMethodList& m) {
  if (!has_password()) {
    if (holds(m, AuthMethodKind::Password) || holds(m, AuthMethodKind::KeyboardInteractive))
      return AppResult<void>(unexpected(AppError::auth("password-required: This server wants a password for that account.")));
    return AppResult<void>(unexpected(AppError::auth("That account cannot be logged into this way. The server                      accepts: " +
                                                     describe_auth_methods(m) + ".")));
  }
  if (holds(m, AuthMethodKind::Password)) {
    state = State::PasswordSend;
    return std::nullopt;
  }
  if (holds(m, AuthMethodKind::KeyboardInteractive)) {
    state = State::KbdintStart;
    return std::nullopt;
  }
  return rejection(m);
}

AuthStep Authenticator::Impl::kbdint_reply(int rc) {
  if (kbdint_replies >= kMaxKbdintReplies)
    return AppResult<void>(unexpected(AppError::auth("The server kept asking questions and never finished the login.")));
  ++kbdint_replies;
  switch (rc) {
    case SSH_AUTH_SUCCESS: return ok();
    case SSH_AUTH_INFO: break;
    case SSH_AUTH_ERROR: return AppResult<void>(unexpected(library_error()));
    default: return rejection(server_methods());  // denied, or partial success
  }
  int n = ssh_userauth_kbdint_getnprompts(session);
  if (n < 0) return AppResult<void>(unexpected(library_error()));
  char echo = 0;
  if (n == 1) {
    (void)ssh_userauth_kbdint_getprompt(session, 0, &echo);
    if (!echo) {
      // libssh copies the answer and wipes its copy once it is sent.
      if (ssh_userauth_kbdint_setanswer(session, 0, params.password->c_str()) < 0)
        return AppResult<void>(unexpected(library_error()));
      state = State::KbdintAnswer;
      return std::nullopt;
    }
  }
  if (n == 0) {
    state = State::KbdintAnswer;
    return std::nullopt;
  }
  std::string prompts;
  for (int i = 0; i < n; ++i) {
    const char* text = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
    if (i > 0) prompts += " / ";
    prompts += text ? text : "";
  }
  return AppResult<void>(unexpected(AppError::auth("The server is asking for something this client cannot                          answer yet: " +
                                                   prompts +
                                                   ". Only a single password prompt is                          supported.")));
}

AuthStep Authenticator::Impl::agent_open() {
  // The agent at SSH_AUTH_SOCK is the only agent on this system. When it cannot be reached
  // the login goes on as with a second agent that is not running: its identity request
  // fails, and that failure (naming why the first could not be reached) is what is reported.
  auto client = AgentClient::connect_from_env();
  if (!client) return AppResult<void>(unexpected(AppError::auth("Cannot read the agent's keys: " + client.error())));
  auto ids = client->request_identities();
  if (!ids) return AppResult<void>(unexpected(AppError::auth("Cannot read the agent's keys: " + ids.error())));
  if (ids->empty())
    return AppResult<void>(unexpected(AppError::auth(
        "The SSH agent is running but holds no keys. Add one with              `ssh-add <keyfile>` and try again.")));
  identities = std::move(*ids);
  relay = std::make_unique<AgentSigningRelay>(std::move(*client));
  auto fd = relay->start();
  if (!fd) return AppResult<void>(unexpected(AppError::auth("Cannot read the agent's keys: " + fd.error())));
  if (ssh_set_agent_socket(session, *fd) != SSH_OK) return AppResult<void>(unexpected(library_error()));
  state = State::AgentNextKey;
  return std::nullopt;
}

AuthStep Authenticator::Impl::step() {
  for (;;) {
    AuthStep done;
    switch (state) {
      case State::Start:
        done = start();
        break;

      case State::PasswordKey: {
        int rc = ssh_userauth_publickey(session, user(), key.get());
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_SUCCESS) return ok();
        // Refused or failed: the password method carries on without the key.
        key.reset();
        state = State::PasswordNone;
        break;
      }

      case State::PasswordNone: {
        int rc = ssh_userauth_none(session, user());
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_SUCCESS) return ok();
        if (rc == SSH_AUTH_ERROR) return AppResult<void>(unexpected(library_error()));
        done = after_probe(server_methods());
        break;
      }

      case State::PasswordSend: {
        int rc = ssh_userauth_password(session, user(), params.password->c_str());
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_SUCCESS) return ok();
        if (rc == SSH_AUTH_ERROR) return AppResult<void>(unexpected(library_error()));
        auto m = server_methods();
        if (holds(m, AuthMethodKind::KeyboardInteractive))
          state = State::KbdintStart;
        else
          return rejection(m);
        break;
      }

      case State::KbdintStart:
      case State::KbdintAnswer: {
        // The same call starts the exchange and, once prompts are answered, sends the answers.
        int rc = ssh_userauth_kbdint(session, user(), nullptr);
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_ERROR) return AppResult<void>(unexpected(library_error()));
        done = kbdint_reply(rc);
        break;
      }

      case State::KeyAuth: {
        int rc = ssh_userauth_publickey(session, user(), key.get());
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_SUCCESS) return ok();
        if (rc == SSH_AUTH_ERROR) return AppResult<void>(unexpected(library_error()));
        return rejection(server_methods());
      }

      case State::AgentOpen:
        done = agent_open();
        break;

      case State::AgentNextKey: {
        while (next_identity < identities.size() && identities[next_identity].is_certificate()) ++next_identity;
        if (next_identity == identities.size())
          return AppResult<void>(unexpected(AppError::auth(
              "The server accepted none of the agent's keys. Is the right key loaded,          and is it in "
              "authorized_keys on that account?")));
        if (auto h = best_rsa_hash(); !h) return AppResult<void>(unexpected(std::move(h).error()));
        relay->offer(identities[next_identity]);
        state = State::AgentTry;
        break;
      }

      case State::AgentTry: {
        // libssh lists the relay's one identity, asks the server whether it would take it,
        // and has the agent sign when it would.
        int rc = ssh_userauth_agent(session, user());
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_SUCCESS) return ok();
        if (rc == SSH_AUTH_ERROR) {
          auto why = relay->sign_failure();
          return AppResult<void>(unexpected(AppError::auth("The agent refused to sign: " + (why ? *why : std::string(ssh_get_error(session))))));
        }
        // Refused, or partial success: both mean this key did not log us in.
        ++next_identity;
        state = State::AgentNextKey;
        break;
      }
    }
    if (done) return done;
  }
}

PreparedKey prepare_key(const AuthParams& params) {
  if (params.auth_method == "key" || params.auth_method == "password") return PreparedKey{load_key(params)};
  return PreparedKey{};
}

Authenticator::Authenticator(ssh_session session, AuthParams params, std::optional<PreparedKey> prepared)
    : impl_(std::make_unique<Impl>(session, std::move(params), std::move(prepared))) {}
Authenticator::~Authenticator() = default;

AuthStep Authenticator::step() { return impl_->step(); }

AppResult<void> authenticate_blocking(ssh_session session, AuthParams params) {
  Authenticator auth(session, std::move(params));
  for (;;) {
    if (auto done = auth.step()) return std::move(*done);
    pollfd pfd{ssh_get_fd(session), POLLIN, 0};
    // Bounded, so output libssh still has to flush is retried too.
    (void)::poll(&pfd, 1, 50);
  }
}

}  // namespace hv
