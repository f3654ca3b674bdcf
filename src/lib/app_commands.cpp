#include "lib/app_commands.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "lib/app.h"
#include "lib/encoding.h"
#include "lib/fs_util.h"

namespace hv {

namespace fs = std::filesystem;

namespace {
// This build is installed from source (or by a distribution's package built from it); the
// in-app updater cannot replace it.
constexpr std::string_view kInstallKind = "linux-source";
constexpr std::string_view kInstallNote =
    "This build was installed from source. Update it by building a newer release or through your system's package manager.";
}  // namespace

std::string mib_one_decimal(std::uint64_t bytes) {
  constexpr unsigned __int128 kMiB = 1024 * 1024;
  unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10;
  unsigned __int128 tenths = scaled / kMiB, rest = scaled % kMiB;
  if (rest * 2 > kMiB || (rest * 2 == kMiB && tenths % 2 == 1)) ++tenths;
  return fmt::format("{}.{}", static_cast<std::uint64_t>(tenths / 10), static_cast<unsigned>(tenths % 10));
}

// Written through a temporary sibling and a rename, so a failed write (disk full, say)
// leaves the previous export whole instead of truncated.
AppResult<void> sessions_export(const std::string& target_path, const std::string& contents) {
  // Only a regular file (or a link to one, written where it points) is replaced: a rename
  // over a device, FIFO or socket would swap it for a plain file.
  HV_TRY(target, resolve_regular_target(target_path));
  // A replaced export keeps its permissions; a new one is private to the user, since the
  // list names hosts and accounts.
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return atomic_replace(target, std::string_view(contents), mode);
}

AppResult<std::string> sessions_import(const std::string& source_path) {
  auto too_large = [](std::uint64_t size) {
    return unexpected(AppError::vault(fmt::format(
        "That file is {} MB. A session export is a few kilobytes \u2014 this is almost certainly not one.",
        mib_one_decimal(size))));
  };
  // Only a regular file is read, and never past the limit: a FIFO or /dev/zero reports a
  // size of 0 and would otherwise block or never end.
  HV_TRY(file, open_regular_file(source_path, O_RDONLY));
  if (file.size > kSessionImportLimit) return too_large(file.size);
  HV_TRY(bytes, read_at_most(file, kSessionImportLimit));
  if (bytes.size() > kSessionImportLimit) return too_large(bytes.size());
  return utf8_lossy(bytes);
}

void register_app_commands(CommandRegistry& reg) {
  reg.add_sync("sessions_export", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(target_path, std::string, "targetPath");
    HV_ARG(contents, jr::AnyText, "contents");
    return answer(sessions_export(target_path, contents));
  });
  reg.add_sync("sessions_import", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(source_path, std::string, "sourcePath");
    return answer(sessions_import(source_path));
  });
  reg.add_sync("update_install_kind", [](CommandContext&) -> CommandOutcome {
    OrderedJson kind;
    kind["kind"] = kInstallKind;
    kind["canSelfUpdate"] = false;
    kind["note"] = kInstallNote;
    return kind;
  });
  reg.add_sync("quit_app", [](CommandContext& ctx) -> CommandOutcome {
    ctx.app.handle().exit(0);
    return Json(nullptr);
  });
}

}  // namespace hv
