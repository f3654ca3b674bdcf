// plugin:dialog — native dialogs, modal to the calling window.
//   message {message: string, title?: string, kind?: "info"|"warning"|"error",
//            buttons?: "Ok"|"OkCancel"|"YesNo"}
//       -> true when the user chose Ok/Yes, false otherwise
//   open {title?: string, directory?: bool, multiple?: bool, defaultPath?: string,
//         filters?: [{name: string, extensions: [string]}]}
//       -> the chosen path, a list of paths when `multiple`, or null when cancelled
//   save {title?: string, defaultPath?: string, filters?: [...]}
//       -> the chosen path, or null when cancelled
#include <filesystem>

#include <fmt/format.h>

#include "shell/plugins/plugins.h"

namespace hv::shell {
namespace {

// Turns a web page's arguments into a GTK message box or file chooser and answers with what the
// user picked. The plug-in's call finds the parent window and moves the reply into the function
// that builds the dialog. That function shows the dialog and returns at once; a signal handler
// sends the answer later. Until then the reply lives in a heap object that the signal callbacks
// free. Optional arguments that are missing or of the wrong type fall back to defaults.
std::string text_arg(const Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}
// Only a JSON true counts: the string "true" or the number 1 gives false.
bool bool_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

using Reply = std::function<void(bool, Json)>;

void message(GtkWindow* parent, const Json& args, Reply reply) {
  std::string kind = text_arg(args, "kind", "info"), buttons = text_arg(args, "buttons", "Ok");
  // Unknown names fall through to the last choice, so kind "fatal" gives an info box, and unknown
  // buttons give a lone Ok.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  GtkButtonsType set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "YesNo" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  // The text is an argument of "%s", so a percent sign in it is shown as it stands and not read as
  // a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, set, "%s",
                                             text_arg(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_arg(args, "title", "Halvaran").c_str());
  // The heap Reply belongs to the connection: the response handler answers, and the closure's
  // destroy callback frees it once the handler is disconnected, which destroying the dialog does.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        // Clearing the Reply before the dialog is destroyed tells the destroy callback that the
        // answer has gone out, so the call is answered only once.
        if (*r) (*r)(true, Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
        *r = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Reply(std::move(reply)), +[](gpointer data, GClosure*) {
        auto* r = static_cast<Reply*>(data);
        if (*r) (*r)(true, Json(false));  // gone without an answer, such as with its parent
        delete r;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

// The filter {name: "Images", extensions: ["png", "jpg"]} gets the patterns *.png and *.jpg.
// Entries that are not objects and extensions that are not strings are skipped.
void add_filters(GtkFileChooser* chooser, const Json& args) {
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_arg(f, "name", "Files").c_str());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
      for (const auto& e : *ext)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, fmt::format("*.{}", e.get<std::string>()).c_str());
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void choose(GtkWindow* parent, const Json& args, bool save, Reply reply) {
  // A save dialog ignores `directory` and `multiple`, so its answer is one path or null.
  bool directory = !save && bool_arg(args, "directory"), multiple = !save && bool_arg(args, "multiple");
  GtkFileChooserAction action =
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_arg(args, "title", save ? "Save" : "Open");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, args);
  if (std::string def = text_arg(args, "defaultPath"); !def.empty()) {
    std::filesystem::path p(def);
    std::error_code ec;
    // The error code keeps a path that cannot be examined from throwing; it is then handled as a
    // file name below.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    } else {
      // Saving with "/home/a/x.txt" opens /home/a with x.txt typed in, whether or not the file
      // exists. A bare "x.txt" sets the name alone.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else gtk_file_chooser_set_filename(chooser, def.c_str());
    }
  }
  struct Ctx {
    Reply reply;
    bool multiple;
  };
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* ctx = static_cast<Ctx*>(data);
                     Json result = nullptr;
                     // Any other response, such as Cancel or closing the dialog, leaves the result
                     // null.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* f = files; f; f = f->next) {
                         list.push_back(std::string(static_cast<char*>(f->data)));
                         // GTK hands over both the path strings and the list nodes, so each string
                         // is freed here and the nodes after the loop.
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       // With `multiple`, a single chosen file still comes back as a list of one,
                       // so the page can rely on the shape.
                       if (ctx->multiple) result = list;
                       else if (!list.empty()) result = list[0];
                     }
                     ctx->reply(true, result);
                     delete ctx;
                     // Drops the reference from gtk_file_chooser_native_new, held until now
                     // because a native chooser is not a widget that its parent window would own.
                     g_object_unref(d);
                   }),
                   (new Ctx{std::move(reply), multiple}));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  // The reply is moved only in a branch that matches; for an unknown command it stays with the
  // caller, who must still answer.
  bool call(GtkShell& shell, PluginCall& c) override {
    GtkWindow* parent = shell.gtk_window(c.window);
    if (c.command == "message") message(parent, c.args, std::move(c.reply));
    else if (c.command == "open") choose(parent, c.args, false, std::move(c.reply));
    else if (c.command == "save") choose(parent, c.args, true, std::move(c.reply));
    else return false;
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace hv::shell
