// A small tmpfs mounted for one test and detached again when it ends, owned by the sshd
// fixture's account: a full file system without filling a real one (tests run as root, so
// file modes cannot make a write fail).
#pragma once

#include <sys/mount.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "fixtures/sshd_fixture.h"

namespace hv::test {

struct SmallTmpfs {
  SmallTmpfs(const std::filesystem::path& at, const TestAccount& owner, std::size_t bytes) : path(at) {
    std::filesystem::create_directories(at);
    auto opts = fmt::format("size={},mode=0755,uid={},gid={}", bytes, owner.uid, owner.gid);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  std::filesystem::path path;
  bool mounted = false;
};

}  // namespace hv::test
