// Helpers of the key tests: an Application with a recording shell, key commands through
// the dispatcher, ssh-keygen run as a child process, and OpenSSH key texts taken apart and
// put back together (to build texts no tool writes).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/application.h"
#include "lib/encoding.h"
#include "ssh/ssh_test_support.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv::test {

class KeysApp {
 public:
  KeysApp() { app_.set_handle(std::make_shared<RecordingShell>()); }
  Answer call(const std::string& name, Json args) { return invoke(app_, name, std::move(args)); }
  Application& app() { return app_; }

 private:
  Application app_;
};

// The binary body of an OpenSSH private-key text, and the text again from a body.
inline Bytes openssh_body(const std::string& text) {
  auto begin = text.find('\n') + 1;
  auto end = text.find("-----END");
  std::string b64;
  for (char c : text.substr(begin, end - begin))
    if (c != '\n') b64 += c;
  auto raw = base64_decode(b64);
  EXPECT_TRUE(raw.has_value());
  return raw ? *raw : Bytes();
}
inline std::string openssh_text(const Bytes& body) {
  std::string b64 = base64_encode(body), out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

inline void write_private(const fs::path& p, const std::string& text) {
  spit(p, text);
  ::chmod(p.c_str(), 0600);
}

}  // namespace hv::test
