// Deleting remote entries and previewing what a delete would remove. Both walk folder
// trees over the connection's shared session, one request at a time, each folder listed
// whole before its entries are handled in the server's order. The delete stops at its
// first failure and undoes nothing; the preview absorbs every failure into `truncated`.
//
// A walk level is a coroutine of its own that awaits the level below, so the frames of a
// deep walk live on the heap, not on a thread's stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/app_error.h"
#include "lib/json.h"
#include "lib/runtime.h"
#include "sftp/client.h"

namespace hv {

// What a delete of the selected paths would remove.
struct DeleteSummary {
  std::uint64_t files = 0;        // entries that are not folders
  std::uint64_t directories = 0;  // folders, the selected ones included
  std::uint64_t bytes = 0;        // sizes of the entries counted in `files`
  bool truncated = false;         // part of a tree was left uncounted
};

OrderedJson to_json(const DeleteSummary& s);

// The deepest folder a remote tree walk lists: the folder it starts at has depth 0.
inline constexpr unsigned kTreeDepthLimit = 64;
// Once this many entries are counted, the preview lists no further folder.
inline constexpr std::uint64_t kPreviewEntryLimit = 20000;

// A folder by its attributes' file-type bits; an entry without permissions is not one.
bool is_remote_folder(const sftp::Attrs& attrs);
bool is_remote_symlink(const sftp::Attrs& attrs);

// Removes `folder` and everything below it, children before their folder. Entries are
// judged by the listing's own attributes, so a link inside is removed, never followed.
Task<AppResult<void>> delete_tree(SftpSession& session, std::string folder, unsigned depth);

// Adds what lies below `folder` to `summary`; never fails.
Task<void> summarize_tree(SftpSession& session, std::string folder, unsigned depth, DeleteSummary& summary);

// One selected entry: a folder (`is_dir`) with its whole tree, otherwise one REMOVE. A
// symbolic link is always removed itself, whatever `is_dir` says.
Task<AppResult<void>> delete_remote_entry(SftpSession& session, std::string path, bool is_dir);

// What deleting each of `paths` would remove; a path that cannot be read counts nothing.
Task<DeleteSummary> preview_delete(SftpSession& session, std::vector<std::string> paths);

}  // namespace hv
