/*
 * Carries a text file from the server to the editor's JSON answer and back. Both command handlers
 * turn the connection id into a host, run the load or the save on a session opened from it, and
 * answer through one shared converter. A load checks the file's attributes, reads with a cap,
 * decodes, then turns line ends into "\n"; a save checks the attributes, restores line ends,
 * encodes, then replaces the file. The order matters: each refusal comes before the step it
 * guards, so a rejected file is not opened and text that cannot be encoded never reaches the
 * replacement.
 */
#include "sftp/editor_text.h"

#include <cstring>

#include <fmt/format.h>

#include "lib/app.h"
#include "sftp/replace.h"
#include "sftp/ssh_glue.h"
#include "ssh/ssh_state.h"

namespace hv {

namespace {

// The most a load reads: one byte past the limit tells a file too large from one that fits.
constexpr std::uint64_t kReadCap = kEditorLimit + 1;

// The mask drops the file type bits and keeps setuid, setgid and sticky: 0100644 gives "0644",
// 0104755 gives "4755".
std::string permission_text(const sftp::Attrs& a) {
  return a.permissions ? fmt::format("{:04o}", *a.permissions & 07777) : std::string("0644");
}

// Size and time come from the attributes, not from `content`, so a save can pass an empty text and
// still report the file's real size.
EditorFile describe(const sftp::Attrs& a, std::string content, bool crlf, TextEncoding encoding) {
  EditorFile f;
  f.content = std::move(content);
  f.permissions = permission_text(a);
  f.size = a.size.value_or(0);
  f.modified = a.mtime.value_or(0);
  f.crlf = crlf;
  f.encoding = std::string(text_encoding_name(encoding));
  return f;
}

// `from` must not be empty: it would match at 0 for ever and the loop would not end. Inserted text
// is not searched again, so turning "\n" into "\r\n" terminates.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    auto at = text.find(from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(to);
    text.remove_prefix(at + from.size());
  }
  out.append(text);
  return out;
}

// `over_cap` tells the sink's own stop apart from a failed read, since both end the pipelined read
// with an error.
struct ReadOutcome {
  std::string bytes;
  bool over_cap = false;
};

// Reads an open file from its start, never holding more than the cap.
Task<AppResult<ReadOutcome>> read_capped(SftpSession& s, const std::string& handle, std::uint64_t expected) {
  ReadOutcome out;
  out.bytes.reserve(std::min(expected, kReadCap));
  SftpSession::ReadSink sink = [&out](std::uint64_t off, std::span<const std::uint8_t> d) -> AppResult<void> {
    std::uint64_t end = off + d.size();
    if (end > kReadCap) {
      out.over_cap = true;
      return unexpected(AppError::other("read cap"));
    }
    // Pieces may come out of order, so the buffer only grows. If 32768 bytes at offset 65536
    // arrive first, it becomes 98304 long, and the piece for 32768 later fills its gap without
    // shrinking it.
    if (end > out.bytes.size()) out.bytes.resize(end);
    std::memcpy(out.bytes.data() + off, d.data(), d.size());
    return {};
  };
  auto read = co_await s.read_pipelined(handle, 0, sink);
  // An error after the cap was hit is the sink's own, so the outcome is returned and the caller
  // words the refusal.
  if (!read && !out.over_cap) co_return unexpected(AppError::io(read.error().message()));
  co_return out;
}

AppError too_large() { return AppError::other(fmt::format("File is too large for the editor (limit {} MB)", kEditorLimit >> 20)); }

}  // namespace

OrderedJson to_json(const EditorFile& f) {
  return OrderedJson{{"content", f.content},   {"permissions", f.permissions}, {"size", f.size},
                     {"modified", f.modified}, {"crlf", f.crlf},               {"encoding", f.encoding}};
}

Task<AppResult<EditorFile>> read_remote_text(std::shared_ptr<SftpHost> host, std::string path) {
  auto session = co_await open_sftp_session(*host);
  if (!session) co_return unexpected(std::move(session).error());
  auto& s = **session;
  auto attrs = co_await s.stat(path);
  if (!attrs) co_return unexpected(std::move(attrs).error());
  if (auto regular = require_regular_remote_file(path, *attrs); !regular) co_return unexpected(std::move(regular).error());
  std::uint64_t reported = attrs->size.value_or(0);
  // Saves opening a file already known to be too large. A missing size counts as 0 and passes
  // here; the capped read then enforces the limit.
  if (reported > kEditorLimit)
    co_return unexpected(AppError::other(fmt::format("File is too large for the editor ({:.1f} MB, limit {} MB)",
                                                     double(reported) / (1024.0 * 1024.0), kEditorLimit >> 20)));
  auto handle = co_await s.open(path, sftp::kOpenRead);
  if (!handle) co_return unexpected(std::move(handle).error());
  auto read = co_await read_capped(s, *handle, reported);
  (void)co_await s.close(*handle);
  // Looked at only after the close, so a failed read gives its handle back too.
  if (!read) co_return unexpected(std::move(read).error());
  // The size test catches a file of exactly 8388609 bytes, which fits the cap without setting
  // `over_cap`.
  if (read->over_cap || read->bytes.size() > kEditorLimit) co_return unexpected(too_large());

  auto decoded = decode_text(read->bytes);
  // Drops the raw bytes, up to 8 MiB, before the line-end conversion builds another copy.
  read->bytes = std::string();
  if (!decoded) co_return unexpected(AppError::other("Binary file \u2014 cannot be edited as text."));
  bool crlf = decoded->text.find("\r\n") != std::string::npos;
  // Only whole pairs change; a lone "\r" stays in the text.
  std::string content = crlf ? replace_all(decoded->text, "\r\n", "\n") : std::move(decoded->text);
  co_return describe(*attrs, std::move(content), crlf, decoded->encoding);
}

Task<AppResult<EditorFile>> write_remote_text(std::shared_ptr<SftpHost> host, TextSave save) {
  auto session = co_await open_sftp_session(*host);
  if (!session) co_return unexpected(std::move(session).error());
  // A file that cannot be stat'ed counts as absent: no change check, no mode to keep.
  std::optional<sftp::Attrs> current;
  if (auto attrs = co_await (*session)->stat(save.path)) current = std::move(*attrs);
  if (current) {
    if (auto regular = require_regular_remote_file(save.path, *current); !regular)
      co_return unexpected(std::move(regular).error());
    // Only a later time refuses: with 1700 expected, 1700 passes and 1701 does not. A server that
    // reports no time skips the check.
    if (save.expected_modified != 0 && current->mtime && *current->mtime > save.expected_modified)
      co_return unexpected(AppError::other("The file was changed on the server in the meantime. Please reload."));
  }
  const std::string text = save.crlf ? replace_all(save.content, "\n", "\r\n") : std::move(save.content);
  const TextEncoding encoding = read_text_encoding(save.encoding);
  auto bytes = encode_text(text, encoding);
  if (!bytes) co_return unexpected(AppError::other(std::move(bytes).error()));
  // `bytes` lives in this coroutine's frame, so the span stays valid until the replacement has
  // finished.
  auto written = co_await replace_remote_file(*session, save.path, std::move(current), std::span<const std::uint8_t>(*bytes));
  if (!written) co_return unexpected(std::move(written).error());
  co_return describe(written->attrs, std::string(), save.crlf, encoding);
}

namespace {

Task<AppResult<std::shared_ptr<SftpHost>>> connection_host(App& app, std::string connection_id) {
  auto conn = co_await lookup_connection(app.state<SshState>(), connection_id);
  if (!conn) co_return unexpected(std::move(conn).error());
  co_return sftp_host(std::move(*conn));
}

CommandOutcome answer_file(const AppResult<EditorFile>& file) {
  if (!file) return answer_error(file.error());
  return to_json(*file);
}

}  // namespace

void register_editor_text_commands(CommandRegistry& reg) {
  reg.add_async("sftp_read_text", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(path, std::string, "path");
    auto host = co_await connection_host(ctx.app, std::move(connection_id));
    if (!host) co_return answer_error(host.error());
    auto file = co_await read_remote_text(std::move(*host), std::move(path));
    co_return answer_file(file);
  });
  reg.add_async("sftp_write_text", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(path, std::string, "path");
    HV_CO_ARG(content, jr::AnyText, "content");
    HV_CO_ARG(crlf, bool, "crlf");
    HV_CO_ARG(expected_modified, std::uint64_t, "expectedModified");
    HV_CO_ARG(encoding, std::string, "encoding");
    auto host = co_await connection_host(ctx.app, std::move(connection_id));
    if (!host) co_return answer_error(host.error());
    // Filled by position, so the order here must follow the fields of `TextSave`.
    TextSave save{std::move(path), std::move(content), crlf, expected_modified, std::move(encoding)};
    auto file = co_await write_remote_text(std::move(*host), std::move(save));
    co_return answer_file(file);
  });
}

}  // namespace hv
