/*
 * Covers how SFTP sessions are shared, dropped and replaced, together with the error test and the
 * path helpers around them. The first two tests are plain tables. The others open sessions on a
 * PipeSftpHost through the global runtime and judge by two things: which session pointer comes
 * back, and how many streams the host has opened.
 */
#include "sftp/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/run_task.h"
#include "support/sftp_server_process.h"

using namespace hv;
using namespace hv::test;


TEST(SftpSession, BrokenSessionErrors) {
  struct Case {
    AppError error;
    bool broken;
  };
  // The kind of error does not decide: SFTP, SSH and I/O errors all appear among the broken ones,
  // and letter case is ignored. A timeout or a plain failure concerns one request, so the session
  // counts as usable afterwards.
  const Case cases[] = {
      {AppError::sftp("Connection lost"), true},
      {AppError::sftp("No connection"), true},
      {AppError::sftp("Handle limit reached"), true},
      {AppError::sftp("HANDLE LIMIT reached"), true},
      {AppError::sftp("Limit exceeded: packet of 9999999 bytes"), true},
      {AppError::sftp("Connection lost: the SFTP stream ended"), true},
      {AppError::ssh("Channel closed"), true},
      {AppError::io("Broken pipe (os error 32)"), true},
      {AppError::sftp("Eof"), true},
      {AppError::sftp("socket not connected"), true},
      {AppError::no_connection("c1"), true},
      {AppError::sftp("No such file: No such file"), false},
      {AppError::sftp("Permission denied: Permission denied"), false},
      {AppError::sftp("Timeout"), false},
      {AppError::sftp("Failure"), false},
      // Only ASCII letters fold: a capital with a diacritic does not become "connection".
      {AppError::other("Ⅽonnection"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_broken_session_error(c.error), c.broken) << c.error.display();
}

TEST(SftpSession, RemotePaths) {
  struct Join {
    const char* folder;
    const char* name;
    const char* path;
  };
  // Trailing slashes of the folder shrink to a single one, and an empty folder acts like the root.
  // An empty name still gets the separator, so "docs" becomes "docs/".
  const Join joins[] = {
      {"/", "etc", "/etc"},     {"/var/log///", "syslog", "/var/log/syslog"}, {"", "x", "/x"},
      {"docs", "", "docs/"},    {"/home/ann/", "a", "/home/ann/a"},           {"a//", "b", "a/b"},
      {".", "n", "./n"},        {"/srv/x y", "é", "/srv/x y/é"},
  };
  for (const auto& j : joins) EXPECT_EQ(join_remote_path(j.folder, j.name), j.path) << j.folder << " + " << j.name;
  struct Name {
    const char* path;
    const char* name;
  };
  // The name is whatever follows the last slash, so a path that ends in one has an empty name, and
  // a path without any is its own name.
  const Name names[] = {{"/srv/www/index.html", "index.html"}, {"/srv/www/", ""}, {"notes.txt", "notes.txt"}, {"/", ""}};
  for (const auto& n : names) EXPECT_EQ(remote_file_name(n.path), n.name) << n.path;
}

TEST(SftpSession, ConcurrentFirstUsersShareOneSession) {
  auto host = std::make_shared<PipeSftpHost>();
  std::vector<std::future<AppResult<std::shared_ptr<SftpSession>>>> futures;
  // All eight are started before the first result is awaited, so that they can meet while the
  // session is still being opened.
  for (int i = 0; i < 8; ++i)
    futures.push_back(start_task(open_sftp_session(*host)));
  std::shared_ptr<SftpSession> first;
  for (auto& f : futures) {
    auto s = f.get();
    ASSERT_TRUE(s) << s.error().display();
    if (!first) first = *s;
    // This compares pointers: the callers must hold the very same session, not merely equal ones.
    EXPECT_EQ(*s, first);
  }
  EXPECT_EQ(host->streams_opened(), 1);
  // An open session is handed out without anything sent or opened.
  auto again = run_task(open_sftp_session(*host));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
  EXPECT_EQ(host->streams_opened(), 1);
}

TEST(SftpSession, AFailedOpenLeavesTheSlotEmptyAndTheNextOneStartsAfresh) {
  auto host = std::make_shared<PipeSftpHost>();
  host->fail_next_open("Channel open failure: administratively prohibited");
  auto failed = run_task(open_sftp_session(*host));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "SSH error: Channel open failure: administratively prohibited");
  EXPECT_FALSE(slot_holds_session(*host));
  auto ok = run_task(open_sftp_session(*host));
  ASSERT_TRUE(ok);
  // The failed attempt is not counted as a stream, and the failure was set up for one open only,
  // so the second attempt makes the count 1.
  EXPECT_EQ(host->streams_opened(), 1);
}

TEST(SftpSession, ResetEmptiesTheSlotWhileHoldersKeepTheOldSession) {
  auto host = std::make_shared<PipeSftpHost>();
  auto s1 = run_task(open_sftp_session(*host));
  ASSERT_TRUE(s1);
  // Reset only takes the session out of the slot; s1 shares ownership and keeps it alive.
  run_task(reset_sftp_session(*host));
  EXPECT_FALSE(slot_holds_session(*host));
  // The old session still answers its holder.
  EXPECT_TRUE(run_task((*s1)->realpath(".")));
  auto s2 = run_task(open_sftp_session(*host));
  ASSERT_TRUE(s2);
  // Since s1 is still held, its address cannot have been reused, so different pointers really mean
  // different sessions.
  EXPECT_NE(*s1, *s2);
  EXPECT_EQ(host->streams_opened(), 2);
}
