// Installing a public key in the authorized_keys file of the account a live connection is
// logged into: one POSIX shell script run through the connection's one-off exec, whose
// marker line says whether the key was added or already there.
#pragma once

#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "lib/runtime.h"

namespace hv {

struct SshState;


// The key line (trimmed) when the text is one public key line: an algorithm name beginning
// "ssh-" or "ecdsa-", whitespace and a Base64 blob, optionally a comment, no line end or NUL.
AppResult<std::string> public_key_line(std::string_view text);

// The script that adds `key_line` unless a line holding its first two fields is there.
std::string install_script(std::string_view key_line);

// "added" or "present", read from the script's output.
AppResult<std::string> judge_install_output(std::string_view output);

// The whole command: check, look up, run, judge.
Task<AppResult<std::string>> install_public_key(SshState& state, std::string connection_id, std::string public_key);

}  // namespace hv
