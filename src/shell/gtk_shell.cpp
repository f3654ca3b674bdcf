/*
 * Runs the program's GTK windows, each a WebKit view on the application's own pages, and carries
 * messages between those pages and native code. A page's call arrives as JSON text in handle_ipc,
 * goes to a plug-in or to the command dispatcher, and its answer returns to the page on the GTK
 * thread; emit sends events the other way by evaluating script in every open window. The window
 * map belongs to the GTK thread, so work from other threads is queued there. start comes before
 * run_loop, because it stores the context that serve_asset reads and opens the main window.
 */
#include "shell/gtk_shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "lib/app.h"
#include "lib/dispatch.h"
#include "lib/json_reader.h"
#include "lib/secure_buffer.h"
#include "shell/plugins/plugins.h"

namespace hv::shell {

namespace {

// The page side of the bridge, injected at document start into the top frame of every
// window. Calls travel as JSON text through the "halvaran" message handler, whose reply
// is JSON text {"ok": true, "value": ...} or {"ok": false, "error": ...}; events arrive
// through __emit, which the shell evaluates in the page.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__HALVARAN__) return;
  const channel = window.webkit.messageHandlers.halvaran;
  const listeners = new Map();
  function invoke(cmd, args) {
    let message;
    try {
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      message = JSON.stringify({ cmd: String(cmd), args: bytes || args === undefined ? {} : args, bytes: bytes });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then(function (text) {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { handler: handler };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }
  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__HALVARAN__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

struct Queued {
  std::function<void()> fn;
};

// Runs a posted callback once: G_SOURCE_REMOVE takes the source off the loop, and GLib then calls
// free_queued, the owner of the last step, to delete it.
gboolean run_queued(gpointer data) {
  static_cast<Queued*>(data)->fn();
  return G_SOURCE_REMOVE;
}
void free_queued(gpointer data) { delete static_cast<Queued*>(data); }

template <class J>
std::string dump_json(const J& j) { return j.dump(-1, ' ', true, J::error_handler_t::replace); }

// Writes the X screen as a binary PPM so that a test can read it without an image library.
Expected<void, std::string> save_screenshot(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!pb) return unexpected(std::string("could not read the screen"));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    g_object_unref(pb);
    return unexpected(fmt::format("could not write {}", path));
  }
  std::fprintf(f, "P6\n%d %d\n255\n", w, h);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  // Rows lie stride bytes apart, which can be more than w * channels, and only three bytes of each
  // pixel are written, so an alpha byte is dropped. With a stride of 16 and 4 channels, pixel x =
  // 2, y = 1 starts at 16 + 8 = 24.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::fwrite(px + y * stride + x * channels, 1, 3, f);
  std::fclose(f);
  g_object_unref(pb);
  return {};
}

}  // namespace

// The gate handle_ipc puts before every plug-in call. The prefixes include their hyphen: "term-3"
// passes, "terminal" does not.
bool window_may_use_plugins(std::string_view label) {
  return label == "main" || label.starts_with("term-") || label.starts_with("ping-");
}

bool valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  // The unsigned type matters: isalnum is undefined for negative values, which bytes above 127
  // would be as a signed char.
  for (unsigned char c : label)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// What a message-handler connection knows: its shell and the label of its window.
struct GtkShell::MessageTarget {
  // A bare pointer, so the shell must outlive the signal connections of its windows.
  GtkShell* shell;
  std::string label;
};

// The constructing thread is recorded as the GTK thread, so the shell has to be built on the
// thread that will run the main loop.
GtkShell::GtkShell(App& app, ShellOptions options)
    : app_(app), options_(options), gtk_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() = default;

void GtkShell::add_plugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

// Queues even when called on the GTK thread, and may be called from any thread. Sources of equal
// priority run in the order they were added, which the event order in emit rests on.
void GtkShell::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new Queued{std::move(fn)}, free_queued);
}

// Does not wait when called from another thread, so fn must own whatever it uses: the caller's
// locals may be gone by the time it runs.
void GtkShell::run_on_gtk(std::function<void()> fn) {
  if (on_gtk_thread()) fn();
  else post(std::move(fn));
}

// The waiting counterpart of run_on_gtk: it returns fn's result. From another thread it needs a
// running main loop, and the caller must not hold anything the GTK thread is waiting for.
template <class F>
auto GtkShell::on_gtk(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  // Queuing here and then waiting would deadlock, since this is the thread that has to run the
  // queue.
  if (on_gtk_thread()) return fn();
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  // Capturing fn by reference is fine, as this frame stays in place until future.get() returns.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, &fn] {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  return future.get();
}

Expected<void, std::string> GtkShell::start(const AppContext& context) {
  // Only the address is kept, and serve_asset reads through it on each request, so the context
  // must stay alive as long as pages are served.
  context_ = &context;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", context.main_window.dark_theme, nullptr);

  // The scheme is set up before open_window below, whose first load already depends on the
  // handler. Marking it secure keeps WebKit from treating these pages as insecure content.
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  const auto& m = context.main_window;
  WindowSpec spec{m.label, m.url, m.title, m.width, m.height, m.min_width, m.min_height};
  return open_window(spec, nullptr);
}

int GtkShell::run_loop() {
  // exit may have been called before the loop started. Then gtk_main is not entered and the stored
  // code is returned at once.
  if (!ended_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  ended_ = true;
  return exit_code_;
}

void GtkShell::exit(int code) {
  on_gtk([&] {
    // The first exit code wins; later calls change nothing. The loop is told to quit only if it is
    // running, otherwise run_loop finds ended_ set and does not start it.
    if (ended_) return;
    exit_code_ = code;
    ended_ = true;
    if (loop_running_) gtk_main_quit();
  });
}

Expected<void, std::string> GtkShell::open_path(const std::filesystem::path& path,
                                               const std::optional<std::string>& program) {
  return open_local_path(path.string(), program);
}

Expected<void, std::string> GtkShell::emit(std::string_view event, const OrderedJson& payload) {
  if (ended_) return unexpected(std::string("the window shell has ended"));
  // Name and payload are inserted as JSON literals, so a quote or line break inside them cannot
  // end the script early: an event a"b is written "a\"b". The leading test makes the script do
  // nothing in a page that lacks the bridge.
  std::string script = fmt::format("window.__HALVARAN__ && window.__HALVARAN__.__emit({}, {});",
                                   dump_json(Json(std::string(event))), dump_json(payload));
  // Events are queued rather than waited for: the order of one emitter's events is kept
  // by the GTK thread's queue.
  run_on_gtk([this, script = std::move(script)] {
    // The map is read when the queued call runs, so the event reaches the windows open at that
    // moment rather than those open when emit was called.
    for (auto& [label, w] : windows_)
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

bool GtkShell::has_window(std::string_view label) {
  // Tested before on_gtk, which would otherwise wait for a main loop that has already finished.
  if (ended_) return false;
  return on_gtk([&] { return windows_.find(label) != windows_.end(); });
}

Expected<void, std::string> GtkShell::focus_window(std::string_view label) {
  if (ended_) return unexpected(std::string("the window shell has ended"));
  return on_gtk([&]() -> Expected<void, std::string> {
    auto it = windows_.find(label);
    if (it == windows_.end()) return unexpected(fmt::format("no window labelled `{}`", label));
    gtk_window_present(GTK_WINDOW(it->second->window));
    return {};
  });
}

Expected<void, std::string> GtkShell::build_window(const WindowSpec& spec, std::function<void()> on_destroyed) {
  if (ended_) return unexpected(std::string("the window shell has ended"));
  return on_gtk([&] { return open_window(spec, std::move(on_destroyed)); });
}

Expected<void, std::string> GtkShell::destroy_window(std::string_view label) {
  if (ended_) return unexpected(std::string("the window shell has ended"));
  return on_gtk([&]() -> Expected<void, std::string> {
    auto it = windows_.find(label);
    if (it == windows_.end()) return unexpected(fmt::format("no window labelled `{}`", label));
    // The "destroy" handler forgets the window and runs its listener.
    gtk_widget_destroy(it->second->window);
    return {};
  });
}

// Reads the map directly, without the hop has_window makes, so it must be called on the GTK
// thread. The pointer is good only until the window is destroyed.
GtkWindow* GtkShell::gtk_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
}

WebKitWebView* GtkShell::web_view(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

// Builds a window on the GTK thread: scripts and message handlers first, then the view, the frame
// and its entry in the map, and the page load last. Both refusals come before any widget exists,
// so a failed call leaves nothing to undo.
Expected<void, std::string> GtkShell::open_window(const WindowSpec& spec, std::function<void()> on_destroyed) {
  if (!valid_window_label(spec.label))
    return unexpected(fmt::format(
        "window label `{}` must be made of letters, digits and the characters `-`, `/`, `:` and `_`", spec.label));
  if (windows_.count(spec.label)) return unexpected(fmt::format("a window labelled `{}` already exists", spec.label));

  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->on_destroyed = std::move(on_destroyed);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager takes its own reference, so ours can be dropped straight away.
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (options_.test_hooks) {
    const char* mode = std::getenv("HALVARAN_TEST_PAGE_MODE");
    // The environment value goes in as a JSON string literal, and an unset variable gives an empty
    // string rather than undefined.
    std::string script = fmt::format("window.__HALVARAN_TEST_MODE__ = {};", dump_json(Json(mode ? mode : "")));
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }

  // The variant with a reply makes postMessage return a promise in the page, which the bridge's
  // invoke waits on.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "halvaran", nullptr);
  g_signal_connect_data(
      content, "script-message-with-reply-received::halvaran",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto* t = static_cast<MessageTarget*>(data);
        t->shell->handle_ipc(t->label, value, reply);
        // TRUE tells WebKit that the reply is taken care of. It may come later, because handle_ipc
        // holds its own reference to it.
        return TRUE;
      }),
      new MessageTarget{this, spec.label},
      +[](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); }, GConnectFlags(0));

  if (options_.test_hooks) {
    webkit_user_content_manager_register_script_message_handler(content, "halvaranTest");
    g_signal_connect_data(
        content, "script-message-received::halvaranTest",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          auto* t = static_cast<MessageTarget*>(data);
          t->shell->handle_test_message(t->label, webkit_javascript_result_get_js_value(result));
        }),
        new MessageTarget{this, spec.label},
        +[](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); }, GConnectFlags(0));
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                            webkit_web_context_get_default(), nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.test_hooks);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Only the application's own pages are ever shown; a link elsewhere does nothing.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // A link with a target of its own or a window.open call arrives as this type;
                     // further windows come only from open_window.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // Other decisions, such as those about responses, are left to WebKit: FALSE
                     // asks for its default handling.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitURIRequest* req =
                         webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
                     std::string_view uri = webkit_uri_request_get_uri(req);
                     if (!uri.starts_with(kOrigin)) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  // The minimum is of the inner area, so it goes on the web view rather than the frame.
  gtk_widget_set_size_request(view, spec.min_width > 0 ? spec.min_width : -1,
                              spec.min_height > 0 ? spec.min_height : -1);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view);

  w->window = window;
  w->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* t = static_cast<MessageTarget*>(data);
        t->shell->window_gone(t->label);
      }),
      new MessageTarget{this, spec.label}, +[](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); },
      GConnectFlags(0));
  // Entered before the page is loaded, because handle_ipc looks the view up by label and would
  // refuse the page's first calls if it found none.
  windows_.emplace(spec.label, std::move(w));

  // The address is always taken inside the application's origin.
  std::string_view rel = spec.url;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // kOrigin has to bring its own closing slash: the relative address is appended directly, and
  // serve_asset cuts the same prefix off to get a path without a leading slash.
  std::string uri = fmt::format("{}{}", kOrigin, rel);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

// Runs from the "destroy" signal, so a close by the user and destroy_window both end here. The
// label belongs to the signal connection and stays valid after the map entry is erased.
void GtkShell::window_gone(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The listener is moved out and the entry erased before it runs, so it sees the window as gone
  // and can open another under the same label.
  auto listener = std::move(it->second->on_destroyed);
  windows_.erase(it);
  if (listener) listener();
  // Checked after the listener, so a window it opens keeps the program running. Once the last one
  // has gone the loop ends with code 0.
  if (windows_.empty() && !ended_) {
    ended_ = true;
    exit_code_ = 0;
    if (loop_running_) gtk_main_quit();
  }
}

// Answers one request for the application's scheme from the asset table. After the origin,
// "assets/a%20b.js?v=1" loses its query and is looked up as "assets/a b.js"; the bare origin
// becomes "index.html" and "docs/" becomes "docs/index.html".
void GtkShell::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const AppContext& ctx = *self->context_;
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);

  std::string path;
  if (uri.starts_with(kOrigin)) {
    std::string_view rest = uri.substr(kOrigin.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (char* decoded = g_uri_unescape_segment(rest.data(), rest.data() + rest.size(), "/")) {
      path = decoded;
      g_free(decoded);
    }
    if (path.empty() || path.ends_with('/')) path += "index.html";
  }

  guint status = 404;
  std::string body = "Not found";
  std::string_view mime = "text/plain";
  // The path is empty only for an address outside the origin, which keeps the 404 set above. An
  // entry that cannot be inflated gives 500 instead.
  if (const AssetEntry* entry = path.empty() ? nullptr : find_asset(ctx.assets, path)) {
    if (auto bytes = inflate_asset(*entry)) {
      status = 200;
      body = std::move(*bytes);
      mime = mime_type_for(path);
    } else {
      status = 500;
      body = "Damaged asset";
    }
  }

  auto size = static_cast<gint64>(body.size());
  // g_bytes_new copies the body, because WebKit may read the stream after this function and its
  // locals are gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  std::string content_type(mime);
  // Text and JSON get an explicit encoding: "text/css" becomes "text/css; charset=utf-8", while
  // "image/png" stays as it is.
  if (content_type.starts_with("text/") || content_type == "application/json") content_type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Added whatever the status, so the 404 and 500 answers carry the policy as well.
  soup_message_headers_append(headers, "Content-Security-Policy", ctx.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers, so they are not released here; the response itself is
  // still ours and is released at the end.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

namespace {
// The reply of one IPC call, answered once on the GTK thread.
struct PendingReply {
  // Both members are counted references taken in handle_ipc, so they stay valid after the signal
  // handler has returned.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};
// Sends the text as a JavaScript string, which the bridge parses, then drops both references and
// deletes p. It must run once for each reply, on the GTK thread.
void finish_reply(PendingReply* p, const std::string& text) {
  JSCValue* value = jsc_value_new_string(p->js, text.c_str());
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  delete p;
}
}  // namespace

// Handles one call from a page. Each refusal goes through answer as well, since the page's promise
// would otherwise stay pending.
void GtkShell::handle_ipc(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // A weak pointer, so that a command still running does not keep the shell alive; its late answer
  // finds the shell gone and stops.
  std::weak_ptr<GtkShell> weak = weak_from_this();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::function<void(bool, OrderedJson)> answer = [weak, pending, answered](bool ok, OrderedJson v) {
    // Copies of answer share this flag, so the first reply wins and a second, even from another
    // thread, returns before it can touch the deleted pending.
    if (answered->exchange(true)) return;
    std::string text = dump_json(OrderedJson{{"ok", ok}, {ok ? "value" : "error", std::move(v)}});
    auto shell = weak.lock();
    if (!shell) return;
    shell->run_on_gtk([pending, text = std::move(text)] { finish_reply(pending, text); });
  };

  // Only the application's own pages reach the native side.
  WebKitWebView* view = web_view(label);
  // Asked of the view at each call, so it reflects the page shown now. A window already taken out
  // of the map gives null and is refused like a foreign page.
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!page || !std::string_view(page).starts_with(kOrigin)) {
    answer(false, Json("IPC is open only to the application's own pages"));
    return;
  }

  // Starts as an error, so a value that is not a string ends in the same refusal as text that
  // cannot be parsed.
  Expected<CommandMessage, std::string> message = unexpected(std::string());
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = read_command_message(text);
    // The text holds the call's passwords, if it has any.
    wipe(text, std::strlen(text));
    g_free(text);
  }
  if (!message) {
    answer(false, Json("malformed IPC message"));
    return;
  }
  std::string name = std::move(message->name);

  if (name.starts_with("plugin:")) {
    if (!window_may_use_plugins(label)) {
      answer(false, Json(fmt::format("{} not allowed on window `{}`", name, label)));
      return;
    }
    // The prefix "plugin:" is 7 characters long, so "plugin:a|b" is passed on as "a|b".
    call_plugin(label, std::string_view(name).substr(7), jr::without_duplicate_marks(std::move(message->args)),
                std::move(answer));
    return;
  }

  CommandCall call;
  call.name = name;
  call.args = std::move(message->args);
  call.bytes_payload = message->bytes_payload;
  call.window = label;
  // A copy, not a move: answer is needed again on the next line when no command has this name.
  call.reply = answer;
  if (!dispatch_command(app_, std::move(call))) answer(false, Json(command_not_found(name)));
}

// Splits the name at the first bar, so "a|b" asks plug-in "a" for its command "b". A name without
// a bar, an unknown plug-in and a plug-in whose call returns false all get the same "not found"
// reply.
void GtkShell::call_plugin(const std::string& label, std::string_view name, Json args,
                           std::function<void(bool, Json)> reply) {
  auto bar = name.find('|');
  std::string full = fmt::format("plugin:{}", name);
  if (bar != std::string_view::npos) {
    std::string_view plugin_name = name.substr(0, bar);
    for (auto& p : plugins_) {
      if (p->name() != plugin_name) continue;
      PluginCall call{std::string(name.substr(bar + 1)), std::move(args), label, reply};
      // Plug-ins can count on an object: null, an array or a plain value is replaced by an empty
      // one.
      if (!call.args.is_object()) call.args = Json::object();
      if (p->call(*this, call)) return;
      break;
    }
  }
  reply(false, Json(command_not_found(full)));
}

// Connected only when test hooks are on. A message is tried as a screenshot, a broadcast and a
// close request, in that order; any other object is echoed to stdout with the window's label
// added.
void GtkShell::handle_test_message(const std::string& label, JSCValue* value) {
  if (!jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string text = raw;
  g_free(raw);
  auto parsed = jr::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& m = *parsed;
  if (m.contains("screenshot")) {
    const char* path = std::getenv("HALVARAN_TEST_SCREENSHOT");
    auto r = path ? save_screenshot(path) : Expected<void, std::string>(unexpected(std::string("no screenshot path")));
    std::printf("TEST %s\n", dump_json(Json{{"screenshot", r ? "saved" : r.error()}}).c_str());
  } else if (m.contains("broadcast") && m["broadcast"].is_object()) {
    const Json& b = m["broadcast"];
    std::string event = b.value("event", std::string());
    Json payload = b.contains("payload") ? b["payload"] : Json(nullptr);
    // The thread is detached and may outlive this call, so it holds a shared pointer to the shell
    // and its own copies of the event and payload.
    if (b.value("fromThread", false)) {
      // As a runtime task would: from a thread other than GTK's.
      std::thread([self = shared_from_this(), event, payload] { (void)self->emit(event, payload); }).detach();
    } else {
      (void)emit(event, payload);
    }
  } else if (m.contains("close") && m["close"].is_string()) {
    // As the user would: a close request, not a destroy.
    if (GtkWindow* w = gtk_window(m["close"].get<std::string>())) gtk_window_close(w);
  } else {
    Json line = m;
    line["window"] = label;
    std::printf("TEST %s\n", dump_json(line).c_str());
  }
  // Output to a pipe is normally held in a buffer, and a test waiting for its line would not see
  // it yet.
  std::fflush(stdout);
}

}  // namespace hv::shell
