// plugin:opener — hands URLs and files to other programs. Programs are started from an
// argument vector (never through a shell), so no text of the page is ever parsed as a
// command line.
//   open_url {url: string, with?: string}
//       http:, https:, mailto: and tel: addresses only; opened with xdg-open, or with the
//       program `with` (a program name looked up on PATH, no path) -> null
//   open_path {path: string, with?: string}
//       an existing absolute path; opened with xdg-open or the program `with` -> null
//       (the same as the core's AppHandle::open_path, see open_local_path)
//   reveal_item_in_dir {path: string}
//       shows the item selected in the file manager (org.freedesktop.FileManager1.ShowItems
//       on the session bus), else opens its folder with xdg-open -> null
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "shell/plugins/plugins.h"

namespace hv::shell {
namespace {

Expected<void, std::string> spawn(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, raw.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &err)) {
    std::string why = err ? err->message : "unknown failure";
    if (err) g_error_free(err);
    return unexpected(fmt::format("could not start {}: {}", argv[0], why));
  }
  return {};
}

// The program to open with: xdg-open, or a bare program name that PATH resolves.
Expected<std::string, std::string> program_on_path(const std::optional<std::string>& with) {
  if (!with) return std::string("xdg-open");
  if (with->empty()) return unexpected(std::string("invalid args `with`: expected a program name"));
  if (with->find('/') != std::string::npos) return unexpected(fmt::format("`{}` is not a program name", *with));
  char* found = g_find_program_in_path(with->c_str());
  if (!found) return unexpected(fmt::format("program `{}` not found", *with));
  g_free(found);
  return *with;
}

// The `with` argument: none, or a text.
Expected<std::optional<std::string>, std::string> with_arg(const Json& args) {
  auto it = args.find("with");
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(std::string("invalid args `with`: expected a program name"));
  return std::optional<std::string>(it->get<std::string>());
}

bool allowed_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.size() > scheme.size() && g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

Expected<std::string, std::string> string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return unexpected(fmt::format("invalid args `{}`: expected a string", key));
  return it->get<std::string>();
}

void reveal(const std::string& path, std::function<void(bool, Json)> reply) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    reply(false, Json(fmt::format("`{}` is not a local path", path)));
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  struct Ctx {
    std::string path;
    std::function<void(bool, Json)> reply;
  };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto fallback = [](const std::string& p, const std::function<void(bool, Json)>& r) {
    auto res = spawn({"xdg-open", std::filesystem::path(p).parent_path().string()});
    if (res) r(true, Json(nullptr));
    else r(false, Json(res.error()));
  };
  if (!bus) {
    fallback(path, reply);
    return;
  }
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        GError* err = nullptr;
        GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (out) {
          g_variant_unref(out);
          ctx->reply(true, Json(nullptr));
        } else {
          if (err) g_error_free(err);
          auto r = spawn({"xdg-open", std::filesystem::path(ctx->path).parent_path().string()});
          if (r) ctx->reply(true, Json(nullptr));
          else ctx->reply(false, Json(r.error()));
        }
        delete ctx;
      },
      new Ctx{path, std::move(reply)});
  g_object_unref(bus);
}

class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool call(GtkShell&, PluginCall& c) override {
    auto done = [&](Expected<void, std::string> r) {
      if (r) c.reply(true, Json(nullptr));
      else c.reply(false, Json(r.error()));
    };
    if (c.command == "open_url") {
      auto url = string_arg(c.args, "url");
      if (!url) return done(unexpected(url.error())), true;
      if (!allowed_url(*url)) return done(unexpected(fmt::format("opening `{}` is not allowed", *url))), true;
      auto with = with_arg(c.args);
      if (!with) return done(unexpected(with.error())), true;
      auto program = program_on_path(*with);
      if (!program) return done(unexpected(program.error())), true;
      done(spawn({*program, *url}));
      return true;
    }
    if (c.command == "open_path") {
      auto path = string_arg(c.args, "path");
      if (!path) return done(unexpected(path.error())), true;
      auto with = with_arg(c.args);
      if (!with) return done(unexpected(with.error())), true;
      done(open_local_path(*path, *with));
      return true;
    }
    if (c.command == "reveal_item_in_dir") {
      auto path = string_arg(c.args, "path");
      if (!path) return done(unexpected(path.error())), true;
      if (!std::filesystem::path(*path).is_absolute())
        return done(unexpected(fmt::format("`{}` is not an absolute path", *path))), true;
      reveal(*path, c.reply);
      return true;
    }
    return false;
  }
};

}  // namespace

Expected<void, std::string> open_local_path(const std::string& path, const std::optional<std::string>& program) {
  std::error_code ec;
  if (!std::filesystem::path(path).is_absolute() || !std::filesystem::exists(path, ec))
    return unexpected(fmt::format("`{}` is not an existing absolute path", path));
  auto chosen = program_on_path(program);
  if (!chosen) return unexpected(chosen.error());
  // An absolute path begins with '/', so no program can read it as an option.
  return spawn({*chosen, path});
}

std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace hv::shell
