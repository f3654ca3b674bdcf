// The editor's load and save of remote text files (`sftp_read_text`, `sftp_write_text`):
// bytes read over the connection's shared session and decoded with their encoding and
// line-end style found, and edited text written back in the encoding and line-end style the
// editor asks for, through the safe replacement of sftp/replace.h, unless the file changed
// on the server after the time the editor gives. `read_remote_text` is the load itself; the
// assistant bridge's file tools call it too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/app_error.h"
#include "lib/json_reader.h"
#include "sftp/session.h"
#include "text_encoding/text_encoding.h"

namespace hv {

class CommandRegistry;

// The largest file the editor holds, 8 MiB.
inline constexpr std::uint64_t kEditorLimit = 8ull * 1024 * 1024;

// What a load gives and a save answers.
struct EditorFile {
  std::string content;      // the text, each "\r\n" as "\n"; empty in a save's answer
  std::string permissions;  // mode & 07777 in four octal digits; "0644" when none reported
  std::uint64_t size = 0;   // as the server reports it; 0 when it reports none
  std::uint64_t modified = 0;  // Unix seconds as the server reports them; 0 when none
  bool crlf = false;        // the text held "\r\n" (a save: the style asked for)
  std::string encoding;     // a TextEncoding name
};

OrderedJson to_json(const EditorFile& f);

// Loads `path` (used as it is). Refuses anything but a regular file, files above the limit
// (by the reported size, and by what was read, which never exceeds the limit by more than
// one byte) and binary content.
Task<AppResult<EditorFile>> read_remote_text(std::shared_ptr<SftpHost> host, std::string path);

struct TextSave {
  std::string path;
  std::string content;
  bool crlf = false;
  std::uint64_t expected_modified = 0;  // 0: no change check
  std::string encoding;                 // a TextEncoding name; anything else is UTF-8
};

// Saves the text. Refuses when the server's modification time is later than the expected
// one, and when the encoding cannot hold the text; the file is untouched then.
Task<AppResult<EditorFile>> write_remote_text(std::shared_ptr<SftpHost> host, TextSave save);

// Binds `sftp_read_text` and `sftp_write_text`.
void register_editor_text_commands(CommandRegistry& reg);

}  // namespace hv
