/*
 * Shows one GTK window with a WebKit view, serves its page from built-in assets and carries
 * messages between that page and the registered commands. A message enters through on_bridge and
 * goes to a command; the answer returns through MainQueue, as do events sent with Shell::emit. The
 * constructor builds the context, the loop and the built-in commands; the window comes later, from
 * run() or, under automation, when a session asks for a view. GTK and WebKit callbacks get a raw
 * Impl pointer, while the shell's queued events hold weak ones and do nothing once it is gone.
 */
#include "app/shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "app/shell/assets.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/window_theme.hpp"

namespace app_shell {

namespace {

// Sent with each answer of on_app_request. What is not listed is denied, and connect-src 'none'
// also blocks fetch and sockets, so the page has to reach the program through the bridge. Inline
// scripts and styles are refused too, because 'unsafe-inline' is absent.
constexpr const char* kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; worker-src 'none'; "
    "manifest-src 'none'; base-uri 'none'; form-action 'none'";

// The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw. An
// indent of -1 keeps the text on one line.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool from_app(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kAppOrigin) && u.size() > kAppOrigin.size() && u[kAppOrigin.size()] == '/';
}

// Work carried to the main thread, run in the order it was posted.
struct MainQueue : std::enable_shared_from_this<MainQueue> {
  // Guards items and scheduled together, so that a post and the end of a drain cannot miss each
  // other.
  std::mutex mu;
  std::deque<std::function<void()>> items;
  // True from the request for an idle source until drain finds the queue empty, which keeps the
  // queue to one source at a time.
  bool scheduled = false;

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(fn));
      // The drain already pending or running will take this item: it clears the flag under the
      // same lock in which it sees the queue empty.
      if (scheduled) return;
      scheduled = true;
    }
    // Always through an idle source, also on the main thread itself: an
    // answer must not run inside the call that produced it.
    auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
    // The source owns a heap copy of the shared_ptr, which keeps the queue alive until the drain
    // has run; GLib calls the last function to delete it when the source goes. G_PRIORITY_DEFAULT
    // ranks above GTK's redraws, so these do not hold answers back.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::shared_ptr<MainQueue>*>(p))->drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  }

  // Items posted while this runs are taken in the same pass, so an item must not post itself again
  // without end: the main loop would get no turn.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (items.empty()) {
          scheduled = false;
          return;
        }
        fn = std::move(items.front());
        items.pop_front();
      }
      // Called with the lock released, since fn may post again and mu is not recursive.
      fn();
    }
  }
};

// Atoms are interned, so equal names give equal pointers and no string needs comparing. The list
// belongs to the drag context and is not freed here.
bool has_uri_list(GdkDragContext* ctx) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

}  // namespace

// Must live in a shared_ptr, or weak() yields an empty pointer. The GTK and WebKit objects belong
// to the main thread; other threads reach them through post.
struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  ShellOptions opts;
  CommandRegistry commands;
  ManagedState state;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();

  // One reference each is held on context, content, window_css and loop, and dropped in the
  // destructor.
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::filesystem::path data_dir;
  WindowTheme theme = WindowTheme::Dark;
  GtkCssProvider* window_css = nullptr;
  // Where the next file dialog opens: the folder of the last one, else home.
  std::string last_dialog_folder;
  // Not counted here: GTK owns the top-level window until it is destroyed, and the view is its
  // child. on_window_destroy clears both pointers, so a null test is enough before use.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;

  // Files dragged over the window.
  bool drag_inside = false;
  // Set from the drop until its paths have been sent; it keeps the leave queued by on_drag_leave
  // silent.
  bool drag_dropping = false;
  // These two tell on_drag_data what the arriving data was requested for, as the signal itself
  // does not say.
  bool want_enter_paths = false;
  bool want_drop_paths = false;

  ~Impl() {
    // The window goes first: its destroy handler runs inside this call and still uses loop, which
    // must therefore be released later.
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (window_css) g_object_unref(window_css);
    if (context) g_object_unref(context);
    if (loop) g_main_loop_unref(loop);
  }

  std::weak_ptr<Impl> weak() { return weak_from_this(); }

  void post(std::function<void()> fn) { queue->post(std::move(fn)); }

  // ---- the web context --------------------------------------------------

  void setup_context() {
    // A given data_dir also takes the cache, so /tmp/x yields /tmp/x and /tmp/x/cache. Without it,
    // data and cache go to the user's separate folders, each under the identifier.
    std::filesystem::path data = opts.data_dir.value_or(
        std::filesystem::path(g_get_user_data_dir()) / opts.identifier);
    data_dir = data;
    theme = load_window_theme(data_dir);
    std::filesystem::path cache = opts.data_dir ? *opts.data_dir / "cache"
                                                : std::filesystem::path(g_get_user_cache_dir()) / opts.identifier;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    webkit_web_context_register_uri_scheme(context, "app", &Impl::on_app_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    content = webkit_user_content_manager_new();
    // The page finds this as window.webkit.messageHandlers.bridge, whose postMessage returns a
    // promise. The name after the :: in the signal below must stay the same as the one registered
    // here.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(&Impl::on_bridge), this);

    if (opts.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
  }

  // Answers the page's request for a file; an empty path or "/" stands for the start page. A
  // foreign origin, an unknown path and an asset that fails to decompress all end in the same 404.
  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/" + self->opts.window.page;
    const Asset* asset = from_app(uri) ? find_asset(path) : nullptr;
    std::optional<std::string> body;
    if (asset) body = decompress(*asset);

    int status = 200;
    std::string type;
    if (!body) {
      status = 404;
      body = "not found";
      type = "text/plain; charset=utf-8";
    } else {
      type = mime_type(path);
    }
    // The body is not copied: the GBytes points into this heap string and deletes it with its last
    // reference, which may be after this function has returned.
    auto* text = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kCsp);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The header list replaces what set_content_type recorded; with nosniff a
    // style sheet without its type in the headers is dropped.
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- the window -------------------------------------------------------

  WebKitWebView* create_window(bool automated) {
    // These properties can be given only at construction, hence g_object_new with the context and
    // content manager that setup_context has already made.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, "is-controlled-by-automation", automated ? TRUE : FALSE,
                                        nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The web view's own menu (Back, Forward, Reload…) has nothing for this page.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(&Impl::on_view_close), this);
    // The drag signals run their class handler last, so these come before the view's own and can
    // keep file drags from it: motion and drop by returning TRUE, leave and data-received, which
    // return nothing, by stopping the emission.
    g_signal_connect(view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), opts.window.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), opts.window.label.c_str());
    // On a small or scaled screen the window never asks for more than the
    // work area; the page scrolls below its own minimum.
    int width = opts.window.width, height = opts.window.height;
    int min_width = opts.window.min_width, min_height = opts.window.min_height;
    if (GdkDisplay* display = gdk_display_get_default()) {
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      // Some displays, Wayland ones among them, name no primary monitor; the first one then
      // serves.
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      if (monitor) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        // An empty area is ignored, as it would shrink the window to nothing. Otherwise each size
        // is capped: 1280 by 800 on an area of 1024 by 768 opens at 1024 by 768. The minimum is
        // capped too, because GTK would enforce a larger one over the default size.
        if (area.width > 0 && area.height > 0) {
          width = std::min(width, area.width);
          height = std::min(height, area.height);
          min_width = std::min(min_width, area.width);
          min_height = std::min(min_height, area.height);
        }
      }
    }
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_window_destroy), this);
    // Attached once and filled by paint_theme at each change of theme, so it has to exist before
    // the call below.
    window_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(window_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    paint_theme();

    std::string page = std::string(kAppOrigin) + "/" + opts.window.page;
    webkit_web_view_load_uri(view, page.c_str());
    gtk_widget_show_all(window);
    return view;
  }

  // The window and the view take the theme's background, so that nothing
  // lighter or darker shows before the page paints.
  void paint_theme() {
    std::string colour(window_theme_background(theme));
    GdkRGBA rgba{};
    // The view and the provider are tested separately: after the window is destroyed view is null,
    // while window_css is still held.
    if (view && gdk_rgba_parse(&rgba, colour.c_str())) webkit_web_view_set_background_color(view, &rgba);
    if (window_css) {
      std::string css = "window { background-color: " + colour + "; }";
      gtk_css_provider_load_from_data(window_css, css.c_str(), -1, nullptr);
    }
  }

  // Reached from the user's close button, on_view_close, quit() and the destructor. Clearing the
  // pointers turns later events into no-ops, and ending the loop lets run() return.
  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    if (self->loop) g_main_loop_quit(self->loop);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window) gtk_widget_destroy(self->window);
  }

  // Null refuses the new view, so window.open gives the page nothing.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Keeps the view on the app's own pages. A navigation elsewhere is dropped, not passed to the
  // system; the page must use opener_open_url for that. TRUE tells WebKit that the decision was
  // made here, and FALSE leaves the other kinds, such as responses, to its default handling.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (from_app(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->opts.product.c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view), self);
  }

  // Hands the session the existing view if there is one; otherwise the window is built here, since
  // run() makes none under automation.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->view) return self->view;
    return self->create_window(true);
  }

  // ---- the bridge -------------------------------------------------------

  struct PendingReply {
    // on_bridge takes a reference on both, and the queued answer drops them. The context is kept
    // because building the answer's string needs it after the signal handler has returned.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };

  // The view's address is checked at each message, so a page from another origin gets a rejected
  // promise and no command runs. TRUE means that the message is handled, though its answer may
  // come much later.
  static gboolean on_bridge(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->view || !from_app(webkit_web_view_get_uri(self->view))) {
      webkit_script_message_reply_return_error_message(reply, "bridge unavailable");
      return TRUE;
    }
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // Weak, so that a command finishing late does not keep the queue alive. The sink may run on
    // another thread, and so touches no WebKit object itself; the posted item does.
    std::weak_ptr<MainQueue> queue = self->queue;
    // The responder calls the sink exactly once; the answer itself is given
    // on the main thread.
    Responder respond([queue, pending](Reply r) {
      auto q = queue.lock();
      if (!q) return;  // the shell is gone; nothing can answer any more
      q->post([pending, r = std::move(r)] {
        // A result goes back as JSON text for the page to parse; an error rejects the promise with
        // its plain message.
        if (r) {
          std::string text = dump(*r);
          JSCValue* s = jsc_value_new_string(pending->js, text.c_str());
          webkit_script_message_reply_return_value(pending->reply, s);
          g_object_unref(s);
        } else {
          webkit_script_message_reply_return_error_message(pending->reply, r.error().c_str());
        }
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->js);
        delete pending;
      });
    });
    // The result is null for a value without a JSON form, such as undefined, and a string_view
    // must not be built from null; dispatch then gets an empty one. The text is freed once
    // dispatch returns, so a later answer cannot rely on it.
    char* json = jsc_value_to_json(value, 0);
    self->commands.dispatch(json ? std::string_view(json) : std::string_view(), respond);
    g_free(json);
    return TRUE;
  }

  // Main thread only. JSON text is also a valid JavaScript expression, so dump does all the
  // quoting that the name and payload need. The typeof test drops an event quietly if the page has
  // not installed its receiver yet; nothing is kept to be sent again.
  void emit_now(const std::string& name, const Json& payload) {
    if (!view || !from_app(webkit_web_view_get_uri(view))) return;
    std::string script = "typeof window.__pontivaxEmit === 'function' && window.__pontivaxEmit(" +
                         dump(Json(name)) + "," + dump(payload) + ")";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // ---- built-in commands ------------------------------------------------

  void add_builtin_commands() {
    // Asynchronous because the answer comes from the dialog's response signal, after this has
    // returned. The first bad argument ends the call before a dialog is shown.
    commands.add_async("dialog_open", [this](const Json& args, Responder respond) {
      auto multiple = arg_bool(args, "multiple", "dialog_open");
      if (!multiple) return respond(std::unexpected(multiple.error()));
      auto directory = arg_bool(args, "directory", "dialog_open");
      if (!directory) return respond(std::unexpected(directory.error()));
      auto title = arg_opt_string(args, "title", "dialog_open");
      if (!title) return respond(std::unexpected(title.error()));
      auto start = arg_opt_string(args, "defaultPath", "dialog_open");
      if (!start) return respond(std::unexpected(start.error()));
      // With an answer file set, no dialog opens and the reply is read from that file.
      if (opts.dialog_answers) return respond(scripted_dialog_answer(*opts.dialog_answers));
      open_dialog(*multiple, *directory, *title, *start, std::move(respond));
    });
    // The page reports the theme it applied; kept for the next start.
    commands.add("window_theme", [this](const Json& args) -> Reply {
      auto name = arg_string(args, "theme", "window_theme");
      if (!name) return std::unexpected(name.error());
      auto chosen = parse_window_theme(*name);
      if (!chosen) return std::unexpected("thème inconnu : " + *name);
      // Reporting the theme already in use repaints nothing and writes no file.
      if (*chosen != theme) {
        theme = *chosen;
        paint_theme();
        save_window_theme(data_dir, theme);
      }
      return Json(nullptr);
    });
    commands.add("opener_open_url", [](const Json& args) -> Reply {
      auto url = arg_string(args, "url", "opener_open_url");
      if (!url) return std::unexpected(url.error());
      auto r = open_external_url(*url);
      if (!r) return std::unexpected(r.error().display());
      return Json(nullptr);
    });
  }

  // A file that cannot be opened counts as a cancelled dialog and gives null, as open_dialog does.
  // Parsing runs without exceptions, so malformed text yields a discarded value, which becomes an
  // error. The file is read at each call, so its content may change between two dialogs.
  static Reply scripted_dialog_answer(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Json(nullptr);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected("dialog answer unreadable: " + file.string());
    return value;
  }

  // State of one open dialog. The signal connection owns it and deletes it when the dialog goes
  // away.
  struct DialogCall {
    Responder respond;
    bool multiple;
    std::weak_ptr<Impl> shell;
  };

  // Returns as soon as the dialog is shown; the response handler answers later. Cancelling gives
  // null, and choosing /a/b gives ["/a/b"] with multiple set, or "/a/b" without.
  void open_dialog(bool multiple, bool directory, const std::optional<std::string>& title,
                   const std::optional<std::string>& start, Responder respond) {
    std::string heading = title.value_or(directory ? "Choisir un dossier" : "Choisir des fichiers");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        heading.c_str(), window ? GTK_WINDOW(window) : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
    // Without a folder the chooser opens on its "Recent" view.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                        last_dialog_folder.empty() ? g_get_home_dir() : last_dialog_folder.c_str());
    // start may name a folder or a file: /home/u/x.pdf opens /home/u. If neither it nor its parent
    // is a folder, the one set above stays. The error_code overload keeps is_directory from
    // throwing.
    if (start && !start->empty()) {
      std::error_code ec;
      std::filesystem::path p(*start);
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), p.c_str());
      } else if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), p.parent_path().c_str());
      }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* call = new DialogCall{std::move(respond), multiple, weak()};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          auto* c = static_cast<DialogCall*>(p);
          Json result = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (auto shell = c->shell.lock()) {
              if (gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d))) {
                shell->last_dialog_folder = folder;
                g_free(folder);
              }
            }
            Json paths = Json::array();
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n; n = n->next) {
              // File names are raw bytes and JSON needs UTF-8, so the name is converted, with
              // substitutes for what does not fit.
              char* utf8 = g_filename_display_name(static_cast<const char*>(n->data));
              paths.push_back(utf8);
              g_free(utf8);
            }
            g_slist_free_full(names, g_free);
            if (c->multiple) {
              result = paths;
            } else if (!paths.empty()) {
              result = paths[0];
            }
          }
          c->respond(result);
          // A native dialog is owned by its creator, so this drops the reference from open_dialog.
          // The call state goes with the dialog, which is why respond comes first.
          g_object_unref(d);
        }),
        call, [](gpointer p, GClosure*) { delete static_cast<DialogCall*>(p); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // ---- dropped files ----------------------------------------------------

  static void request_paths(GtkWidget* widget, GdkDragContext* ctx, guint time) {
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  }

  // GTK has no enter signal for drags, so the first motion stands for one: it requests the paths,
  // and on_drag_data sends "enter" when they arrive. Later motions send "over".
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!has_uri_list(ctx)) return FALSE;  // text and the page's own drags stay with the view
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    if (!self->drag_inside) {
      self->drag_inside = true;
      self->drag_dropping = false;
      self->want_enter_paths = true;
      request_paths(widget, ctx, time);
    } else {
      self->emit_now("dragdrop", Json{{"type", "over"}});
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!has_uri_list(ctx) || !self->drag_inside) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    self->drag_inside = false;
    // GTK sends a leave just before a drop: wait to see whether one follows.
    std::weak_ptr<Impl> weak = self->weak();
    // GTK emits leave and drop in one go, so this item runs after on_drag_drop has set
    // drag_dropping, and stays silent. It is silent too if the pointer has come back and set
    // drag_inside; otherwise the page gets "leave".
    self->post([weak] {
      auto s = weak.lock();
      if (s && !s->drag_dropping && !s->drag_inside) s->emit_now("dragdrop", Json{{"type", "leave"}});
    });
  }

  // A drop brings no data with it, so the paths are requested again. Returning TRUE obliges the
  // program to call gtk_drag_finish, which on_drag_data does.
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!has_uri_list(ctx)) return FALSE;
    self->drag_dropping = true;
    self->want_drop_paths = true;
    request_paths(widget, ctx, time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // With neither flag set the data was not requested here, so the signal goes on to the view.
    if (!self->want_enter_paths && !self->want_drop_paths) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    Json paths = Json::array();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
          if (g_path_is_absolute(file)) {
            gchar* utf8 = g_filename_display_name(file);
            paths.push_back(utf8);
            g_free(utf8);
          }
          g_free(file);
        }
      }
      g_strfreev(uris);
    }
    // The drop is tested first and clears both flags. gtk_drag_finish belongs to this branch
    // alone, as after an enter the drag is still going on; its FALSE tells the source not to
    // delete the files.
    if (self->want_drop_paths) {
      self->want_drop_paths = false;
      self->want_enter_paths = false;
      self->drag_inside = false;
      gtk_drag_finish(ctx, TRUE, FALSE, time);
      self->emit_now("dragdrop", Json{{"type", "drop"}, {"paths", paths}});
      self->drag_dropping = false;
    } else {
      self->want_enter_paths = false;
      self->emit_now("dragdrop", Json{{"type", "enter"}, {"paths", paths}});
    }
  }
};

// Takes out --automation and closes the gap: {prog, --automation, x} with argc 3 becomes {prog, x,
// null} with argc 2. out never exceeds argc, so the null lands at most on the terminator that argv
// already has.
ShellOptions parse_shell_args(int& argc, char** argv, ShellOptions base) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      base.automation = true;
    } else {
      argv[out++] = argv[i];
    }
  }
  if (argc > 0) {
    argv[out] = nullptr;
    argc = out;
  }
  return base;
}

// The options are stored first because each later step reads them. A missing display throws before
// the loop and the web context are made. A program name that is already set is kept.
Shell::Shell(ShellOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  if (!g_get_prgname()) g_set_prgname(impl_->opts.identifier.c_str());
  g_set_application_name(impl_->opts.product.c_str());
  if (!gtk_init_check(nullptr, nullptr)) throw util::Panic("cannot open the display");
  // The window's class is what the desktop entry's StartupWMClass names (GTK
  // would capitalise it; set after its initialisation, which resets it).
  gdk_set_program_class(impl_->opts.identifier.c_str());
  // The installed icon carries the identifier's name.
  gtk_window_set_default_icon_name(impl_->opts.identifier.c_str());
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->setup_context();
  impl_->add_builtin_commands();
}

Shell::~Shell() = default;

CommandRegistry& Shell::commands() { return impl_->commands; }
ManagedState& Shell::state() { return impl_->state; }

// Name and payload travel inside the queued item, so the caller need not keep them, and events
// reach the page in the order they were emitted.
void Shell::emit(std::string name, Json payload) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak, name = std::move(name), payload = std::move(payload)] {
    if (auto s = weak.lock()) s->emit_now(name, payload);
  });
}

// payload runs on the main thread when its turn comes, so it sees the state of that moment, and it
// runs even if no page is there to receive the event. Once the shell is gone it is not called.
void Shell::emit_with(std::string name, std::function<Json()> payload) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak, name = std::move(name), payload = std::move(payload)] {
    if (auto s = weak.lock()) s->emit_now(name, payload());
  });
}

// Unlike the events above, fn is not tied to the shell's life: the queue can outlast the shell, so
// fn must guard what it captures.
void Shell::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

// Queued, so work posted earlier runs first, and a quit asked for before run() still counts, since
// g_main_loop_run would undo a direct one. Destroying the window ends the loop through
// on_window_destroy; without a window, as under automation before a session, the loop is ended
// directly.
void Shell::quit() {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak] {
    auto s = weak.lock();
    if (!s) return;
    if (s->window) {
      gtk_widget_destroy(s->window);
    } else {
      g_main_loop_quit(s->loop);
    }
  });
}

// Blocks until the window is destroyed or quit() ends the loop. Under automation it starts without
// a window and waits for a session to ask for one.
int Shell::run() {
  if (!impl_->opts.automation) impl_->create_window(false);
  g_main_loop_run(impl_->loop);
  return 0;
}

}  // namespace app_shell
