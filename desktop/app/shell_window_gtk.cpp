// The native window on Linux: a GTK 3 window holding a WebKitGTK web view that shows the page
// given as text, with the page bridge `window.trailvex`.
//
// The bridge: a user script makes `window.trailvex.<name>(...args)` post {"method", "args"}
// as a script message that expects a reply, and return a Promise. The main thread checks the
// name against the bridge's table (anything else is refused at once), runs the call (quick
// methods at once, the others on a worker thread), and replies on the main thread with the
// JSON text of the outcome, which the script turns into the Promise's value or error.
//
// The page keeps the latest answer of each quick method it called without arguments (the
// state document, which it asks for once a second) and answers its own later calls from it.
// While the page runs, the window asks the bridge for those answers once a second and after
// every other call, and sends the page an answer only when it changed. An unchanged state thus
// costs no message between the processes, and the page sees a change within a second, and
// before the answer of the call that made it.
//
// The web view loads nothing but the page: every navigation after the page's own load is
// refused, and http(s) links the player follows open in the default browser instead.
//
// The web view lives only while the window is on screen: it is made when the window is shown
// and dropped when it is hidden, so the app in the tray keeps no web processes and runs no
// page. Each showing loads the page afresh; calls still running for a dropped page are
// answered to nobody.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "shell_gtk.h"
#include "desktop.h"  // open_in_browser, the one opener of web addresses
#include "disk.h"
#include "log.h"

namespace trailvex {

namespace {

std::thread::id g_main_thread;

// WebKitGTK is loaded when the window first shows its page, not when the app starts: the app
// spends most of its life in the tray, and WebKit with everything it pulls in (JavaScriptCore,
// ICU, speech synthesis, media) would otherwise be mapped into it for nothing. Every WebKit
// function used here is called through `wk`, typed from WebKit's own declarations.
#define TRAILVEX_WEBKIT_FUNCTIONS(X)                                        \
  X(jsc_value_get_context)                                                  \
  X(jsc_value_is_string)                                                    \
  X(jsc_value_new_string)                                                   \
  X(jsc_value_to_string_as_bytes)                                           \
  X(webkit_navigation_action_get_navigation_type)                           \
  X(webkit_navigation_action_get_request)                                   \
  X(webkit_navigation_policy_decision_get_navigation_action)                \
  X(webkit_policy_decision_ignore)                                          \
  X(webkit_policy_decision_use)                                             \
  X(webkit_script_message_reply_ref)                                        \
  X(webkit_script_message_reply_return_value)                               \
  X(webkit_script_message_reply_unref)                                      \
  X(webkit_settings_new_with_settings)                                      \
  X(webkit_uri_request_get_uri)                                             \
  X(webkit_user_content_manager_add_script)                                 \
  X(webkit_user_content_manager_new)                                        \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new)                                                 \
  X(webkit_user_script_unref)                                               \
  X(webkit_web_context_new_ephemeral)                                       \
  X(webkit_web_context_set_cache_model)                                     \
  X(webkit_web_view_evaluate_javascript)                                    \
  X(webkit_web_view_get_type)                                               \
  X(webkit_web_view_load_html)                                              \
  X(webkit_web_view_set_background_color)

struct WebKitLibrary {
#define TRAILVEX_FIELD(name) decltype(&::name) name = nullptr;
  TRAILVEX_WEBKIT_FUNCTIONS(TRAILVEX_FIELD)
#undef TRAILVEX_FIELD
};

const WebKitLibrary* wk = nullptr;  // set on the main thread once loaded; never unloaded

// Loads the library once; empty when it is ready, else why it is not.
const std::string& load_webkit() {
  static const std::string problem = []() -> std::string {
    void* handle = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = dlerror();
      return error ? error : "libwebkit2gtk-4.1.so.0 could not be loaded";
    }
    static WebKitLibrary library;
    std::string missing;
#define TRAILVEX_LOAD(name)                                                      \
  library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, #name)); \
  if (!library.name && missing.empty()) missing = #name;
    TRAILVEX_WEBKIT_FUNCTIONS(TRAILVEX_LOAD)
#undef TRAILVEX_LOAD
    if (!missing.empty()) return "this WebKitGTK has no " + missing;
    wk = &library;
    return {};
  }();
  return problem;
}

// The page calls every method through one generic proxy, so a name outside the table reaches
// the native check (and is refused there) instead of failing as an undefined property.
constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  if (window.trailvex) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.trailvex;
  // Quick method -> its latest answer as [ok, value], sent by the app (see above). While it is
  // unchanged, a call gives the same object each time.
  const kept = new Map();
  Object.defineProperty(window, '__trailvexKeep', {
    value: function (method, answer) { kept.set(method, answer); }
  });
  function outcome(answer) {
    if (answer[0] !== true) throw new Error(String(answer[1]));
    return answer[1];
  }
  // A reply is the JSON of [ok, value], with a third item true for an answer to keep.
  function call(method, args) {
    if (args.length === 0 && kept.has(method)) {
      const answer = kept.get(method);
      return new Promise(function (resolve) { resolve(outcome(answer)); });
    }
    let sent;
    try {
      sent = channel.postMessage(JSON.stringify({method: method, args: args}));
    } catch (e) {
      return Promise.reject(new Error('the bridge is not available'));
    }
    return Promise.resolve(sent).then(function (reply) {
      const answer = JSON.parse(reply);
      if (answer[2] === true) kept.set(method, [answer[0], answer[1]]);
      return outcome(answer);
    });
  }
  const api = new Proxy(Object.create(null), {
    get: function (target, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () { return call(name, Array.prototype.slice.call(arguments)); };
    },
    set: function () { return false; },
    defineProperty: function () { return false; }
  });
  Object.defineProperty(window, 'trailvex', {value: api, enumerable: true});
})();)JS";

// The page's calls are small; anything bigger is not from our page.
constexpr gsize MAX_MESSAGE = 1 << 20;

bool is_web_link(const std::string& uri) {
  auto lower = uri.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
}

struct Core {
  Bridge bridge;
  std::function<bool()> stopping;
  std::function<void(const std::string&)> open_link;
  std::function<void()> no_web_view;
  std::function<bool()> tray_shown;
  std::function<void()> hidden;
  std::function<void(const WindowPlace&)> placed;
  std::function<void()> quit;
  std::string html;
  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  unsigned page = 0;    // counts the pages loaded, so that an answer reaches only its own page
  bool loaded = false;  // the page's own load has committed; later navigations are refused
  bool loop_running = false;
  // Quick method -> the answer the page keeps (see the top of this file); forgotten whenever
  // a document loads.
  struct Answer {
    bool ok;
    ordered_json value;
    bool operator==(const Answer& other) const { return ok == other.ok && value == other.value; }
  };
  std::map<std::string, Answer> kept;
  guint ticker = 0;  // asks for the kept answers once a second while a view is shown
  bool closed = false;
  std::optional<WindowPlace> place;  // where the window last was on screen
  bool place_changed = false;        // since it was last reported
  // Any thread.
  std::atomic<bool> visible{false};
  std::atomic<bool> picking{false};
};
using CoreRef = std::shared_ptr<Core>;

CoreRef& core_of(gpointer data) { return *static_cast<CoreRef*>(data); }
void drop_core(gpointer data, GClosure*) { delete static_cast<CoreRef*>(data); }

template <typename Handler>
void connect(gpointer instance, const char* signal, Handler handler, const CoreRef& core) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new CoreRef(core), drop_core,
                        GConnectFlags(0));
}

// A call's reply, held until its answer is ready: the page it came from and what a reply
// needs (main thread only).
class Reply {
 public:
  Reply(unsigned page, JSCValue* message, WebKitScriptMessageReply* reply)
      : page_(page),
        context_(static_cast<JSCContext*>(g_object_ref(wk->jsc_value_get_context(message)))),
        reply_(wk->webkit_script_message_reply_ref(reply)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Never answered (a dropped page): WebKit sends `undefined` to nobody.
  ~Reply() {
    wk->webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  // Sends `text` to the page the call came from, if it is still the one shown.
  void send(const Core& core, const std::string& text) {
    if (!core.view || core.page != page_) return;
    JSCValue* value = wk->jsc_value_new_string(context_, text.c_str());
    wk->webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  unsigned page_;
  JSCContext* context_;
  WebKitScriptMessageReply* reply_;
};

// The reply's text: the JSON of [ok, value], with a third item `true` when the page is to
// keep the value as the last answer of that quick method. json_compact writes ASCII only.
std::string reply_text(bool ok, const ordered_json& value, bool keep = false) {
  return std::string(ok ? "[true," : "[false,") + json_compact(value) + (keep ? ",true]" : "]");
}

// Runs a call through the bridge; a failure is an answer too.
Core::Answer ask(const Core& core, const std::string& method,
                 const ordered_json& args = ordered_json::array()) {
  try {
    return {true, core.bridge.call(method, args)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "the call failed"};
  }
}

// Asks again for each answer the page keeps and sends the page those that changed (main
// thread). Compared as values, without writing the document out as text. The document names
// its images, which the page asks for once, so a changed one is a few KB.
void refresh_kept(Core& core) {
  if (!core.view || !core.loaded) return;
  for (auto& [method, kept] : core.kept) {
    Core::Answer answer = ask(core, method);
    if (answer == kept) continue;
    kept = std::move(answer);
    // json_compact writes ASCII only (\u escapes for the rest, U+2028 included), so the JSON
    // is a plain JavaScript expression.
    std::string script = "window.__trailvexKeep && window.__trailvexKeep(" + json_compact(method) +
                         ", " + reply_text(kept.ok, kept.value) + ");";
    wk->webkit_web_view_evaluate_javascript(core.view, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
  }
}

std::string message_text(JSCValue* value) {
  if (!value || !wk->jsc_value_is_string(value)) return {};
  GBytes* bytes = wk->jsc_value_to_string_as_bytes(value);
  if (!bytes) return {};
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text = size <= MAX_MESSAGE && data ? std::string(data, size) : std::string();
  g_bytes_unref(bytes);
  return text;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* script_reply, gpointer data) {
  CoreRef core = core_of(data);
  auto reply = std::make_shared<Reply>(core->page, value, script_reply);
  auto message = parse_json(message_text(value));
  if (!message || !message->is_object() || !message->contains("method") ||
      !(*message)["method"].is_string() || !message->contains("args") ||
      !(*message)["args"].is_array()) {
    reply->send(*core, reply_text(false, "malformed call"));
    return TRUE;
  }
  std::string method = (*message)["method"].get<std::string>();
  const auto& methods = core->bridge.methods;
  if (std::find(methods.begin(), methods.end(), method) == methods.end() || !core->bridge.call) {
    reply->send(*core, reply_text(false, "no such method: " + method));
    return TRUE;
  }
  ordered_json args = std::move((*message)["args"]);
  const auto& quick = core->bridge.quick;
  if (std::find(quick.begin(), quick.end(), method) != quick.end()) {
    Core::Answer answer = ask(*core, method, args);
    // Without arguments, the page keeps the answer from now on and calls no more.
    bool keep = args.empty();
    reply->send(*core, reply_text(answer.ok, answer.value, keep));
    if (keep) core->kept[method] = std::move(answer);
    return TRUE;
  }
  // The reply goes back to the main thread with the answer, so that it is also let go there.
  std::thread([core, reply = std::move(reply), method = std::move(method),
               args = std::move(args)]() mutable {
    Core::Answer answer = ask(*core, method, args);
    gtk_post([core, reply = std::move(reply), text = reply_text(answer.ok, answer.value)] {
      refresh_kept(*core);  // what the call changed reaches the page before its answer
      reply->send(*core, text);
    });
  }).detach();
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  Core& core = *core_of(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
  WebKitNavigationAction* action = wk->webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = wk->webkit_navigation_action_get_request(action);
  const char* raw = wk->webkit_uri_request_get_uri(request);
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !core.loaded &&
      uri == "about:blank") {
    wk->webkit_policy_decision_use(decision);
    return TRUE;
  }
  wk->webkit_policy_decision_ignore(decision);
  auto kind = wk->webkit_navigation_action_get_navigation_type(action);
  bool followed = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                  type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (followed && is_web_link(uri)) {
    try {
      if (core.open_link)
        core.open_link(uri);
      else
        open_in_browser(uri);
    } catch (...) {
      // A link that cannot be opened is simply not opened.
    }
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Core& core = *core_of(data);
  core.loaded = true;
  core.kept.clear();  // a new document keeps nothing yet
}

void give_up_web_view(const CoreRef& core);

// A crashed web process leaves a blank view: load the page again. One that ends before the
// page ever showed cannot run here: the page goes to the browser instead.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                   gpointer data) {
  Core& core = *core_of(data);
  if (!core.loaded && core.no_web_view) {
    give_up_web_view(core_of(data));
    return TRUE;
  }
  core.loaded = false;
  core.kept.clear();
  wk->webkit_web_view_load_html(view, core.html.c_str(), nullptr);
  return TRUE;
}

// No context menu: its Reload and Back items would take the page away.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

// Runs one of the controller's callbacks from a GTK signal, where no exception may cross:
// a fault is logged and the window goes on as if the callback had done nothing.
template <class Call>
void from_signal(const char* doing, Call&& call) noexcept {
  try {
    call();
  } catch (...) {
    log_error("window", as_error(std::current_exception(), doing));
  }
}

// The close button, and Esc: the window closes for good only while the app stops; otherwise
// it hides to the tray, or is minimised where no tray icon could bring it back.
void close_request(Core& core, GtkWidget* widget) {
  bool stopping = false;
  from_signal("could not ask whether the app stops",
              [&] { stopping = core.stopping && core.stopping(); });
  if (stopping) {
    gtk_widget_destroy(widget);
    return;
  }
  bool tray = true;
  from_signal("could not ask whether the tray shows the icon",
              [&] { tray = !core.tray_shown || core.tray_shown(); });
  if (!tray) {
    // Nothing on screen could bring a hidden window back: it goes to the task bar instead.
    gtk_window_iconify(GTK_WINDOW(widget));
    return;
  }
  gtk_widget_hide(widget);
  from_signal("could not tell that the window hid", [&] {
    if (core.hidden) core.hidden();
  });
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  Core& core = *core_of(data);
  bool stopping = false;
  from_signal("could not ask whether the app stops",
              [&] { stopping = core.stopping && core.stopping(); });
  if (stopping) return FALSE;  // closes for good
  close_request(core, widget);
  return TRUE;
}

gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  Core& core = *core_of(data);
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (event->keyval == GDK_KEY_Escape && modifiers == 0) {
    close_request(core, widget);
    return TRUE;
  }
  if ((event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q) &&
      modifiers == static_cast<guint>(GDK_CONTROL_MASK)) {
    from_signal("could not quit", [&] {
      if (core.quit) core.quit();
    });
    return TRUE;
  }
  return FALSE;  // everything else goes to the page
}

// Keeps the window's place as the window system reports it (moves and resizes).
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  Core& core = *core_of(data);
  if (!gtk_widget_get_visible(widget)) return FALSE;
  WindowPlace now;
  gtk_window_get_position(GTK_WINDOW(widget), &now.x, &now.y);
  gtk_window_get_size(GTK_WINDOW(widget), &now.width, &now.height);
  if (!core.place || *core.place != now) {
    core.place = now;
    core.place_changed = true;
  }
  return FALSE;
}

// Hands the window's place to the controller when it changed since the last time.
void report_place(Core& core) {
  if (!core.place_changed || !core.place) return;
  core.place_changed = false;
  from_signal("could not keep the window's place", [&] {
    if (core.placed) core.placed(*core.place);
  });
}

// Whether the top of a window at `place` (where its title bar is) lies on a screen.
bool on_screen(GtkWidget* window, const WindowPlace& place) {
  GdkDisplay* display = gtk_widget_get_display(window);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area, top{place.x, place.y, place.width, 40}, both;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    if (gdk_rectangle_intersect(&area, &top, &both) && both.width >= 100 && both.height >= 20)
      return true;
  }
  return false;
}

void stop_ticker(Core& core) {
  if (core.ticker) g_source_remove(core.ticker);
  core.ticker = 0;
}

void drop_view(Core& core) {
  stop_ticker(core);
  if (!core.view || !core.window) return;
  gtk_container_remove(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));  // destroys it
  core.view = nullptr;
  core.loaded = false;
  ++core.page;
}

void on_visibility(GtkWidget* widget, gpointer data) {
  CoreRef core = core_of(data);
  core->visible = gtk_widget_get_visible(widget);
  if (!core->visible) report_place(*core);
  // Dropped once the hide has finished, unless the window was shown again meanwhile.
  if (!core->visible)
    gtk_post([core] {
      if (core->window && !gtk_widget_get_visible(core->window)) drop_view(*core);
    });
}

void on_destroy(GtkWidget*, gpointer data) {
  Core& core = *core_of(data);
  report_place(core);
  stop_ticker(core);
  core.window = nullptr;
  core.view = nullptr;
  core.closed = true;
  core.visible = false;
  if (core.loop_running) gtk_main_quit();
}

void apply_background(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #14110d; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void apply_icon(GtkWidget* window, const std::string& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
  g_object_unref(loader);
}

WebKitWebView* make_view(const CoreRef& core) {
  // A context of its own that keeps nothing on disk and caches little: the page is one
  // document given as text.
  WebKitWebContext* context = wk->webkit_web_context_new_ephemeral();
  wk->webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* content = wk->webkit_user_content_manager_new();
  WebKitUserScript* script =
      wk->webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  wk->webkit_user_content_manager_add_script(content, script);
  wk->webkit_user_script_unref(script);
  connect(content, "script-message-with-reply-received::trailvex", on_script_message, core);
  wk->webkit_user_content_manager_register_script_message_handler_with_reply(content, "trailvex",
                                                                             nullptr);

  WebKitSettings* settings = wk->webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-html5-database", FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  auto* view = reinterpret_cast<WebKitWebView*>(
      g_object_new(wk->webkit_web_view_get_type(), "web-context", context, "user-content-manager",
                   content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  GdkRGBA colour{0x14 / 255.0, 0x11 / 255.0, 0x0d / 255.0, 1.0};
  wk->webkit_web_view_set_background_color(view, &colour);
  connect(view, "decide-policy", on_decide_policy, core);
  connect(view, "load-changed", on_load_changed, core);
  connect(view, "web-process-terminated", on_web_process_terminated, core);
  connect(view, "context-menu", on_context_menu, core);
  return view;
}

// The web view cannot run: the window goes away and the controller shows the page in the
// browser (main thread).
void give_up_web_view(const CoreRef& core) {
  // Dropped from the loop's next turn: this may run inside one of the view's own signals.
  gtk_post([core] {
    if (core->window) gtk_widget_hide(core->window);
    drop_view(*core);
  });
  if (core->no_web_view) core->no_web_view();
}

// Puts a new web view with the page into the window (main thread). False when the web view
// cannot start and the controller shows the page elsewhere.
bool attach_view(const CoreRef& core) {
  if (core->view || !core->window) return true;
  if (const std::string& problem = load_webkit(); !problem.empty()) {
    if (core->no_web_view) {
      std::fprintf(stderr, "Trailvex: the web view cannot start: %s\n", problem.c_str());
      core->no_web_view();
      return false;
    }
    if (!gtk_bin_get_child(GTK_BIN(core->window))) {
      std::string text = "Trailvex cannot show its window: " + problem;
      GtkWidget* label = gtk_label_new(text.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_selectable(GTK_LABEL(label), TRUE);
      gtk_container_add(GTK_CONTAINER(core->window), label);
      gtk_widget_show(label);
    }
    return true;
  }
  WebKitWebView* view = make_view(core);
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(view));
  core->view = view;
  core->loaded = false;
  core->kept.clear();
  ++core->page;
  wk->webkit_web_view_load_html(view, core->html.c_str(), nullptr);
  gtk_widget_show(GTK_WIDGET(view));
  // Whole seconds, so that the system can wake the app together with other timers.
  core->ticker = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 1,
      [](gpointer data) -> gboolean {
        refresh_kept(*core_of(data));
        return G_SOURCE_CONTINUE;
      },
      new CoreRef(core), [](gpointer data) { delete static_cast<CoreRef*>(data); });
  return true;
}

class GtkNativeWindow : public NativeWindow {
 public:
  explicit GtkNativeWindow(WindowSetup setup) : core_(std::make_shared<Core>()) {
    gtk_start();
    core_->bridge = std::move(setup.bridge);
    core_->stopping = std::move(setup.stopping);
    core_->open_link = std::move(setup.open_link);
    core_->no_web_view = std::move(setup.no_web_view);
    core_->tray_shown = std::move(setup.tray_shown);
    core_->hidden = std::move(setup.hidden);
    core_->placed = std::move(setup.placed);
    core_->quit = std::move(setup.quit);
    core_->html = std::move(setup.html);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Trailvex");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 540);
    GdkGeometry hints{};
    hints.min_width = 360;
    hints.min_height = 420;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (setup.place) {
      gtk_window_set_default_size(GTK_WINDOW(window), setup.place->width, setup.place->height);
      if (on_screen(window, *setup.place)) {
        gtk_window_move(GTK_WINDOW(window), setup.place->x, setup.place->y);
        core_->place = setup.place;
      }
    }
    apply_icon(window, setup.icon_png);
    apply_background(window);
    connect(window, "delete-event", on_delete, core_);
    connect(window, "key-press-event", on_key, core_);
    connect(window, "configure-event", on_configure, core_);
    connect(window, "show", on_visibility, core_);
    connect(window, "hide", on_visibility, core_);
    connect(window, "destroy", on_destroy, core_);
    core_->window = window;
    if (setup.show) show();
  }

  ~GtkNativeWindow() override { destroy(); }

  void show() override {
    gtk_post([core = core_] {
      if (!core->window || !attach_view(core)) return;
      // Shown again where it was hidden, not where the window system would put a new one.
      if (core->place && !gtk_widget_get_visible(core->window))
        gtk_window_move(GTK_WINDOW(core->window), core->place->x, core->place->y);
      gtk_widget_show(core->window);
      gtk_window_deiconify(GTK_WINDOW(core->window));
      gtk_window_present(GTK_WINDOW(core->window));
    });
  }

  void destroy() override {
    gtk_post([core = core_] {
      if (core->window) gtk_widget_destroy(core->window);
    });
  }

  void run() override {
    if (core_->closed) return;
    core_->loop_running = true;
    gtk_main();
    core_->loop_running = false;
  }

  std::optional<std::string> choose_folder(
      const std::optional<std::string>& start = std::nullopt) override {
    if (core_->picking.exchange(true)) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = answer->get_future();
    auto ask = [core = core_, answer, start] { open_picker(core, answer, start); };
    if (gtk_on_main_thread()) {
      // Only a nested loop can wait here; workers take the asynchronous road below.
      ask();
      while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        gtk_main_iteration();
    } else {
      gtk_post(ask);
    }
    auto folder = result.get();
    core_->picking = false;
    return folder;
  }

  bool visible() const override { return core_->visible; }

 private:
  using Answer = std::shared_ptr<std::promise<std::optional<std::string>>>;

  struct Picker {
    Answer answer;
    bool done = false;
  };

  static void open_picker(const CoreRef& core, const Answer& answer,
                          const std::optional<std::string>& start) {
    if (!core->window) {
      answer->set_value(std::nullopt);
      return;
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Choose the game folder", GTK_WINDOW(core->window),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Otherwise the chooser opens at "Recent", far from any game folder.
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* picker = static_cast<Picker*>(data);
          if (picker->done) return;
          picker->done = true;
          std::optional<std::string> folder;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              folder = name;
              g_free(name);
            }
          }
          picker->answer->set_value(std::move(folder));
          // The dialog is released once its signal has returned.
          g_idle_add(
              +[](gpointer obj) -> gboolean {
                g_object_unref(obj);
                return G_SOURCE_REMOVE;
              },
              d);
        }),
        new Picker{answer},
        [](gpointer data, GClosure*) {
          auto* picker = static_cast<Picker*>(data);
          if (!picker->done) picker->answer->set_value(std::nullopt);
          delete picker;
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  CoreRef core_;
};

}  // namespace

void gtk_start() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    g_main_thread = std::this_thread::get_id();
    // Nothing here draws with OpenGL (the window uses cairo, the page is drawn by WebKit's
    // own process), but GDK would load the GL driver to choose its visuals: tens of MB for
    // an app that mostly sits in the tray. A value the user set is kept.
    g_setenv("GDK_GL", "disable", FALSE);
    // Read by WebKit whenever it starts a web process, so they are set here, on the main
    // thread before any other thread of the app runs (a value the user set is kept). Without
    // the DMA-BUF renderer this process draws the page from shared memory and sets up less of
    // the GL driver; without the memory pressure monitor no thread here reads the system's
    // memory figures every second and the web process stops reading its own memory map on a
    // timer. The page is one small document: it has no caches worth dropping under pressure.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    ok = gtk_init_check(nullptr, nullptr);
  });
  if (!ok) throw std::runtime_error("no display to show the window on");
}

bool gtk_on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void gtk_post(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // Work posted to the loop never takes the loop down.
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::unique_ptr<NativeWindow> make_gtk_window(WindowSetup setup) {
  return std::make_unique<GtkNativeWindow>(std::move(setup));
}

}  // namespace trailvex
