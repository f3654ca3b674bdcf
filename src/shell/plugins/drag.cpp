// plugin:drag — drags local files out of a window, to the file manager or another program.
//   start_drag {item: [string]}  absolute paths of existing files or folders
//       -> "dropped" when a target took the files, "cancelled" otherwise; answered when the
//          drag ends
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "shell/plugins/plugins.h"

namespace hv::shell {
namespace {

// Checks the requested paths, turns them into file URIs and starts a GTK drag from the calling
// window. One heap session holds the URIs, the reply and the ids of three signal handlers that
// share it. Target requests read the URIs, a failure sets a flag, and the end of the drag
// disconnects the handlers, answers and frees the session. Errors before that point are answered
// at once.
struct DragSession {
  std::vector<std::string> uris;
  std::function<void(bool, Json)> reply;
  bool failed = false;
  gulong get_id = 0, end_id = 0, failed_id = 0;
};

class DragPlugin : public Plugin {
 public:
  std::string_view name() const override { return "drag"; }
  bool call(GtkShell& shell, PluginCall& c) override {
    if (c.command != "start_drag") return false;
    auto it = c.args.find("item");
    if (it == c.args.end() || !it->is_array() || it->empty()) {
      c.reply(false, Json("invalid args `item` for command `start_drag`: expected a list of paths"));
      return true;
    }
    auto* session = new DragSession;
    for (const auto& p : *it) {
      std::error_code ec;
      // One bad entry rejects the whole call: ["/tmp/a.txt", "b.txt"] fails on the relative b.txt,
      // and no drag starts.
      if (!p.is_string() || !std::filesystem::path(p.get<std::string>()).is_absolute() ||
          !std::filesystem::exists(p.get<std::string>(), ec)) {
        delete session;
        c.reply(false, Json(fmt::format("`{}` is not an existing absolute path", p.is_string() ? p.get<std::string>() : p.dump())));
        return true;
      }
      char* uri = g_filename_to_uri(p.get<std::string>().c_str(), nullptr, nullptr);
      if (uri) session->uris.emplace_back(uri);
      g_free(uri);
    }
    // The toplevel is the drag source, not the web view: the web view answers drag
    // requests for its own page drags and would overwrite the file list.
    GtkWidget* view = GTK_WIDGET(shell.gtk_window(c.window));
    if (!view) {
      delete session;
      c.reply(false, Json("the window has gone"));
      return true;
    }
    // From here c.reply is spent, so later answers must go through the session.
    session->reply = std::move(c.reply);

    // A target may ask for the data more than once, so the URIs stay in the session until the drag
    // ends. GTK copies the null-terminated array, so the local pointers need not outlive the
    // handler.
    session->get_id = g_signal_connect(view, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
          auto* s = static_cast<DragSession*>(user);
          std::vector<gchar*> uris;
          for (auto& u : s->uris) uris.push_back(u.data());
          uris.push_back(nullptr);
          gtk_selection_data_set_uris(data, uris.data());
        }),
        session);
    // GTK emits drag-failed before drag-end, so the flag is set by the time the answer is chosen.
    // Returning FALSE leaves GTK's own failure handling in place.
    session->failed_id = g_signal_connect(view, "drag-failed",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) -> gboolean {
          static_cast<DragSession*>(user)->failed = true;
          return FALSE;
        }),
        session);
    session->end_id = g_signal_connect(view, "drag-end",
        G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, gpointer user) {
          auto* s = static_cast<DragSession*>(user);
          // The window outlives the drag; a handler left connected would use the freed session on
          // the window's next drag.
          g_signal_handler_disconnect(w, s->get_id);
          g_signal_handler_disconnect(w, s->failed_id);
          g_signal_handler_disconnect(w, s->end_id);
          s->reply(true, Json(s->failed ? "cancelled" : "dropped"));
          delete s;
        }),
        session);

    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    GdkEvent* event = gtk_get_current_event();
    // Only copying is offered, not moving. Button 1 is the primary button, and -1, -1 leaves the
    // starting point to GTK. The event may be null, hence the check before it is freed.
    GdkDragContext* ctx = gtk_drag_begin_with_coordinates(view, targets, GDK_ACTION_COPY, 1, event, -1, -1);
    if (event) gdk_event_free(event);
    gtk_target_list_unref(targets);
    // With no context no drag has begun, so the cleanup that drag-end would do happens here.
    if (!ctx) {
      g_signal_handler_disconnect(view, session->get_id);
      g_signal_handler_disconnect(view, session->failed_id);
      g_signal_handler_disconnect(view, session->end_id);
      session->reply(false, Json("could not start the drag"));
      delete session;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_drag_plugin() { return std::make_unique<DragPlugin>(); }

}  // namespace hv::shell
