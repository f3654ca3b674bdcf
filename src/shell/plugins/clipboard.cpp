// plugin:clipboard — the system clipboard (the CLIPBOARD selection).
//   read_text {}              -> the clipboard's text, or null when it holds none
//   write_text {text: string} -> null; the text stays available after the program ends
//                                where the desktop keeps a clipboard manager
#include <fmt/format.h>

#include "shell/plugins/plugins.h"

namespace hv::shell {
namespace {

class ClipboardPlugin : public Plugin {
 public:
  std::string_view name() const override { return "clipboard"; }
  bool call(GtkShell&, PluginCall& c) override {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (c.command == "read_text") {
      auto* reply = new std::function<void(bool, Json)>(std::move(c.reply));
      gtk_clipboard_request_text(
          board,
          +[](GtkClipboard*, const gchar* text, gpointer data) {
            auto* r = static_cast<std::function<void(bool, Json)>*>(data);
            (*r)(true, text ? Json(std::string(text)) : Json(nullptr));
            delete r;
          },
          reply);
      return true;
    }
    if (c.command == "write_text") {
      auto it = c.args.find("text");
      if (it == c.args.end() || !it->is_string()) {
        c.reply(false, Json("invalid args `text` for command `write_text`: expected a string"));
        return true;
      }
      std::string text = it->get<std::string>();
      gtk_clipboard_set_text(board, text.c_str(), static_cast<gint>(text.size()));
      gtk_clipboard_store(board);
      c.reply(true, Json(nullptr));
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_clipboard_plugin() { return std::make_unique<ClipboardPlugin>(); }

}  // namespace hv::shell
