// The GTK 3 + WebKitGTK 4.1 shell: main window, app:// scheme, script-message bridge, drops,
// in-app browser windows.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "app/editor_log.h"
#include "base/text.h"
#include "bridge/dispatcher.h"
#include "shell/assets.h"
#include "shell/glib_holders.h"
#include "shell/linux_ui_thread.h"
#include "shell/media_range.h"
#include "shell/media_server.h"
#include "shell/media_stream.h"
#include "shell/shell.h"

namespace tessaro::shell {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kEntry = "app://localhost/";
// The signal name connected in create_main_window spells this same word as its detail. The two
// must change together, or page messages reach no handler.
constexpr const char* kHandler = "tessaro";

void log_shell_error(const std::string& text) { write_log(std::string("[") + kShellName + "] error: " + text); }

// A null address counts as foreign, so callers can pass on what WebKit returns without a test of
// their own.
bool is_app_uri(const char* uri) { return uri && g_str_has_prefix(uri, kEntry); }

bool is_web_uri(const char* uri) { return uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://")); }

// A registered song's bytes, or the part of them the media element asks for with a Range
// header. Each request is logged: how the web view fetches and seeks a song shows here.
void serve_media(WebKitURISchemeRequest* request, const app::MediaRegistry* media, std::string_view handle) {
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
  std::optional<MediaFile> found;
  if (media) found = open_media(*media, handle);
  // An unknown handle, or a shell without a registry, becomes a 404 slice of length 0. The code
  // below then answers with an empty stream instead of failing the request. With no Range header,
  // media_slice gets an empty string.
  MediaSlice slice = found ? media_slice(range ? range : "", found->size) : MediaSlice{404, 0, 0, ""};
  write_log(format("[media] window request range=%q status=%d bytes=%d", {range ? range : "", slice.status, slice.length}));

  GRef<GInputStream> stream;
  // A length above zero implies that found is set, since the 404 slice has length 0. Only the file
  // member is moved out here; the type is still read below.
  if (slice.length > 0) stream = GRef<GInputStream>::take(media_slice_stream(std::move(found->file), slice.offset, slice.length));
  else stream = GRef<GInputStream>::take(g_memory_input_stream_new());
  // The declared length is that of the slice, not of the whole song, and must agree with the
  // Content-Length header set further down.
  auto held = GRef<WebKitURISchemeResponse>::take(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(slice.length)));
  WebKitURISchemeResponse* response = held.get();
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(slice.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (found) {
    webkit_uri_scheme_response_set_content_type(response, found->type.c_str());
    for (const auto& [name, value] : media_headers(slice, found->type))
      soup_message_headers_append(headers, name.c_str(), value.c_str());
  } else {
    soup_message_headers_append(headers, "Cache-Control", "no-store");
  }
  soup_message_headers_append(headers, "Content-Length", std::to_string(slice.length).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// The user data is the registry pointer that init passed at registration, which may be null. Paths
// under /media/ go to the registry; every other path is looked up among the embedded assets.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer media) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && g_str_has_prefix(path, "/media/")) {
    // Seven is the length of "/media/", so /media/abc asks for the handle abc. The view points
    // into the request's own path string and is valid only while the request is.
    serve_media(request, static_cast<const app::MediaRegistry*>(media), path + 7);
    return;
  }
  auto asset = find_asset(path ? path : "/");
  if (!asset) {
    GErrorBox err;
    *err.out() = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  // The embedded bytes live as long as the program: no copy, no free.
  auto stream = GRef<GInputStream>::take(
      g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr));
  auto held = GRef<WebKitURISchemeResponse>::take(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->data.size())));
  WebKitURISchemeResponse* response = held.get();
  // The content type is set without parameters, while the header below keeps them: "text/html;
  // charset=utf-8" gives "text/html" here. With no semicolon, find returns npos and substr keeps
  // the whole text.
  std::string mime = asset->mime.substr(0, asset->mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// The service's certificate, checked against the configured CA and host name, becomes the one
// certificate the web view accepts for that host. Reaching the service takes network I/O with a
// 3 s timeout, so the check runs on the main loop's asynchronous I/O: the window opens and
// answers at once, and a service that is slow or down costs a log line, not a frozen start.
// The local service answers on loopback within milliseconds, long before the interface's
// first request to it.
struct TrustCheck {
  // One heap object carries the whole check. It travels as the user data of whichever asynchronous
  // step is pending, so these references live until the last callback ends and nothing depends on
  // the locals of the function that started it.
  GRef<WebKitWebContext> context;
  GRef<GTlsDatabase> db;
  GRef<GSocketConnectable> address;
  GRef<GSocketClient> client;
  GRef<GSocketConnection> conn;
  GRef<GIOStream> tls;
  std::string host;

  void untrusted(const GErrorBox& err) const {
    // The service may simply not be up yet; its pages then fail as any unreachable site.
    write_log(format("[startup] local service certificate not trusted for %s: %s", {host, err.message()}));
  }
};

// Last step of the check: a finished handshake yields the certificate that the web context is told
// to accept.
void on_trust_handshake(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes back the ownership that release() gave up when the step was started, so each return
  // below frees the check.
  std::unique_ptr<TrustCheck> check(static_cast<TrustCheck*>(data));
  GErrorBox err;
  // With no accept-certificate handler connected, a certificate that fails against the database or
  // the host name fails the handshake. Getting past this line therefore means that the certificate
  // was verified.
  if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), res, err.out())) return check->untrusted(err);
  GTlsCertificate* cert = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(source));  // not ours to free
  if (cert) webkit_web_context_allow_tls_certificate_for_host(check->context.get(), cert, check->host.c_str());
}

// Second step: wraps the plain connection in TLS and starts the handshake. On failure the check is
// freed as this function returns; on success it passes to on_trust_handshake.
void on_trust_connected(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<TrustCheck> check(static_cast<TrustCheck*>(data));
  GErrorBox err;
  check->conn = GRef<GSocketConnection>::take(g_socket_client_connect_finish(G_SOCKET_CLIENT(source), res, err.out()));
  if (!check->conn) return check->untrusted(err);
  // The address given here is the server identity: the certificate has to match its host name, and
  // not just be signed by the right authority.
  check->tls = GRef<GIOStream>::take(
      g_tls_client_connection_new(G_IO_STREAM(check->conn.get()), check->address.get(), err.out()));
  if (!check->tls) return check->untrusted(err);
  // Must come before the handshake, which would otherwise verify against the system's default
  // certificate database instead of the configured CA file.
  g_tls_connection_set_database(G_TLS_CONNECTION(check->tls.get()), check->db.get());
  // The raw pointer is fetched first because release() empties check, and the order in which call
  // arguments are evaluated is not fixed.
  GTlsConnection* tls = G_TLS_CONNECTION(check->tls.get());
  g_tls_connection_handshake_async(tls, G_PRIORITY_DEFAULT, nullptr, on_trust_handshake, check.release());
}

// First step: loads the CA file, resolves the address and starts the connection, then returns
// without waiting. A missing CA file setting, an address without a host or a plain http address
// ends it silently, as there is nothing to verify.
void trust_service_certificate(WebKitWebContext* context, const RuntimeConfig& rc) {
  if (rc.ca_file.empty()) return;
  std::string host = url_host(rc.cloud_url);
  if (host.empty() || !g_str_has_prefix(rc.cloud_url.c_str(), "https://")) return;
  GErrorBox err;
  auto db = GRef<GTlsDatabase>::take(g_tls_file_database_new(rc.ca_file.c_str(), err.out()));
  if (!db) {
    log_shell_error(format("cannot read CA file %s: %s", {rc.ca_file, err.message()}));
    return;
  }
  auto check = std::make_unique<TrustCheck>();
  check->context = GRef<WebKitWebContext>::share(context);
  check->db = std::move(db);
  check->host = host;
  check->address = GRef<GSocketConnectable>::take(g_network_address_parse_uri(rc.cloud_url.c_str(), 443, err.out()));
  if (!check->address) return check->untrusted(err);
  check->client = GRef<GSocketClient>::take(g_socket_client_new());
  // In seconds. It applies to I/O on the sockets this client creates, so a peer that accepts the
  // connection and then stays silent during the handshake is covered too.
  g_socket_client_set_timeout(check->client.get(), 3);
  // Both pointers are read before the call for the same reason as in on_trust_connected: release()
  // in the argument list may run first.
  GSocketClient* client = check->client.get();
  GSocketConnectable* address = check->address.get();
  g_socket_client_connect_async(client, address, nullptr, on_trust_connected, check.release());
}

class GtkShell;

// The main window as the rest of the program sees it: GTK widgets plus lists of callbacks.
// GtkShell::create_main_window builds the widgets and connects the GTK and WebKit signals that run
// the lists; the drag fields carry state between the two drag handlers. The object outlives its
// GTK window, so window and view can be null while it still exists.
class GtkWindowImpl : public Window {
 public:
  explicit GtkWindowImpl(GtkShell* shell) : shell_(shell) {}

  // Remembers the size as well as asking for it, because size() may still report the old one when
  // center() is called right after.
  void set_size(Size s) override {
    requested = s;
    gtk_window_resize(GTK_WINDOW(window), s.width, s.height);
  }
  Size size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return {w, h};
  }
  void center() override {
    // A resize only takes effect once the window system answers; centre the size asked for.
    Size s = requested.width > 0 ? requested : size();
    GdkRectangle area{};
    if (monitor_area(&area, false)) {
      // Uses the full monitor, not its work area. On a 1920x1080 monitor whose left edge is at
      // 1920, a 1200x800 window goes to x = 1920 + 360 = 2280 and y = 0 + 140. A window larger
      // than the monitor gets a negative offset and overhangs both sides equally.
      gtk_window_move(GTK_WINDOW(window), area.x + (area.width - s.width) / 2, area.y + (area.height - s.height) / 2);
    } else {
      // With no usable monitor there is nothing to compute from, so the placement is left to GTK.
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
  }
  void maximise() override { gtk_window_maximize(GTK_WINDOW(window)); }
  bool maximised() const override { return gtk_window_is_maximized(GTK_WINDOW(window)); }
  void show() override { gtk_widget_show_all(window); }
  std::optional<Size> primary_work_area() const override {
    GdkRectangle area{};
    if (!monitor_area(&area, true)) return std::nullopt;
    return Size{area.width, area.height};
  }

  // Callbacks are added and never removed, and run in the order of registration. A list can run
  // more than once: a reloaded page, for instance, triggers the navigation list again, and the
  // ready list if it sends its ready message again.
  void on_application_started(std::function<void()> fn) override { started.push_back(std::move(fn)); }
  void on_runtime_ready(std::function<void()> fn) override { ready.push_back(std::move(fn)); }
  void on_navigation_completed(std::function<void()> fn) override { loaded.push_back(std::move(fn)); }
  void on_shown(std::function<void()> fn) override { shown.push_back(std::move(fn)); }
  void on_resized(std::function<void()> fn) override { resized.push_back(std::move(fn)); }
  void on_closing(std::function<void()> fn) override { closing.push_back(std::move(fn)); }
  void on_files_dropped(std::function<void(const std::vector<std::string>&)> fn) override {
    dropped.push_back(std::move(fn));
  }

  // Walks the live list. A callback must not register another one for the same event while it
  // runs, since push_back may move the elements being walked.
  static void fire(const std::vector<std::function<void()>>& hooks) {
    for (auto& h : hooks) h();
  }

  // The primary monitor's work area; with one monitor and none marked primary, that one.
  bool monitor_area(GdkRectangle* out, bool work_area) const {
    // Before the window is built, the default display stands in, so sizes can be queried early.
    GdkDisplay* display = window ? gtk_widget_get_display(window) : gdk_display_get_default();
    if (!display) return false;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) == 1) m = gdk_display_get_monitor(display, 0);
    if (!m) return false;
    if (work_area) gdk_monitor_get_workarea(m, out);
    else gdk_monitor_get_geometry(m, out);
    // A monitor that reports zero width is treated as no monitor, which sends center() and
    // primary_work_area() to their fallbacks.
    return out->width > 0;
  }

  GtkShell* shell_;
  Size requested;
  // Both widgets are null until create_main_window sets them and again once the window is
  // destroyed. Work posted to the main thread has to test them before use.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::function<void()>> started, ready, loaded, shown, resized, closing;
  std::vector<std::function<void(const std::vector<std::string>&)>> dropped;
  // Drag data arrives while the pointer moves; the drop itself comes later.
  GdkDragContext* drag_context = nullptr;
  // Belongs to drag_context: a non-null context means that the paths for that drag have arrived.
  // The context is only compared by address, never dereferenced through this field.
  std::vector<std::string> drag_paths;
  // Set when the drop came before its data, so that on_drag_data_received knows it has to deliver.
  bool drop_waiting = false;
};

// Owns the web context, the main window and the bridge dispatcher. create() calls init, then
// create_main_window builds the page and run() holds the main loop until the window is gone. GTK
// and WebKit are touched on the main thread only: open_url, run_script and save_screenshot post
// their work there and wait for a future, while quit, present and emit post and return. Posted
// work holds either a weak pointer or a copy of alive_, because it can run after the shell is
// destroyed.
class GtkShell : public DesktopShell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(const bridge::MethodTable& table, ShellOptions opts) : opts_(std::move(opts)), dispatcher_(table) {}

  // Runs before the members are destroyed, so work posted earlier that runs from now on sees false
  // and leaves the object alone.
  ~GtkShell() override { alive_->store(false); }

  // Prepares the web context. It must run before create_main_window, which builds the view on this
  // context and at once loads an address of the scheme registered here.
  Result<> init() {
    context_holder_ = GRef<WebKitWebContext>::take(webkit_web_context_new());
    context_ = context_holder_.get();
    // The registry lives in the options, as long as the context that calls the handler. The
    // scheme serves a song to fetch(); the media element plays it from the loopback server
    // (see media_server.h), whose addresses the registry hands out once it runs.
    if (opts_.media) {
      opts_.media->set_base(std::string(kEntry) + "media/");
      // A server that cannot start is logged and init still succeeds; the app scheme goes on
      // serving songs.
      if (auto served = MediaServer::start(opts_.media)) media_server_ = std::move(*served);
      else log_shell_error(format("songs cannot be served for playing: %v", {served.error()}));
    }
    webkit_web_context_register_uri_scheme(context_, kScheme, serve_app_scheme, opts_.media.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure keeps resources of this scheme from being treated as mixed content; CORS-enabled lets
    // scripts request it across origins under the usual CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    trust_service_certificate(context_, opts_.runtime);
    g_signal_connect(context_, "initialize-notification-permissions", G_CALLBACK(+[](WebKitWebContext*, gpointer) {}), nullptr);
    return {};
  }

  Window& create_main_window() override {
    // Calling this again returns the same object and never builds a second window, even after the
    // first has been destroyed.
    if (main_) return *main_;
    main_ = std::make_unique<GtkWindowImpl>(this);
    GtkWindowImpl* w = main_.get();

    auto ucm_ref = GRef<WebKitUserContentManager>::take(webkit_user_content_manager_new());
    WebKitUserContentManager* ucm = ucm_ref.get();
    // The null world name registers the handler in the page's own script world, where the
    // interface's scripts can reach it.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::tessaro", G_CALLBACK(on_script_message), this);
    // The page's settings must exist before its own scripts run.
    WebKitUserScript* config = webkit_user_script_new(runtime_config_script(opts_.runtime).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, config);
    webkit_user_script_unref(config);

    auto settings_ref = GRef<WebKitSettings>::take(webkit_settings_new());
    WebKitSettings* settings = settings_ref.get();
    webkit_settings_set_enable_developer_extras(settings, opts_.dev_tools);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // This setting and the autoplay policy below both have to allow playback for sound to start
    // without a click.
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    auto policies = GRef<WebKitWebsitePolicies>::take(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

    // The context, content manager and policies can only be given at construction, hence
    // g_object_new with properties rather than setters afterwards. The new view has a floating
    // reference, which the container takes over when the view is added to the window.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                           "settings", settings, "website-policies", policies.get(), nullptr));
    // Maps 0..255 to the 0..1 that GDK expects: 128 becomes about 0.502. The window gets the same
    // colour through CSS, so the area behind the page matches before anything is painted.
    GdkRGBA bg{opts_.background.r / 255.0, opts_.background.g / 255.0, opts_.background.b / 255.0,
               opts_.background.a / 255.0};
    webkit_web_view_set_background_color(w->view, &bg);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), opts_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), opts_.size.width, opts_.size.height);
    GdkGeometry geometry{};
    geometry.min_width = opts_.min_size.width;
    geometry.min_height = opts_.min_size.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    auto css_ref = GRef<GtkCssProvider>::take(gtk_css_provider_new());
    GtkCssProvider* css = css_ref.get();
    std::string rule = format("window { background-color: rgba(%d,%d,%d,%.3f); }",
                              {opts_.background.r, opts_.background.g, opts_.background.b, opts_.background.a / 255.0});
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_set_application_name(opts_.app_name.c_str());
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    // All handlers are connected before the load at the end of this function, so the very first
    // navigation already passes the policy check and its completion is reported.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(w->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no pop-up windows from the interface
                     }),
                     nullptr);
    if (opts_.file_drop) {
      g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
      g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    }
    // This event comes whenever the window is mapped, so the callbacks may run more than once in
    // its life. Returning FALSE lets GTK go on with its own handling.
    g_signal_connect(w->window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       GtkWindowImpl::fire(static_cast<GtkWindowImpl*>(data)->shown);
                       return FALSE;
                     }),
                     w);
    // GTK sends this for moves as well as for size changes, so the callbacks can run with the size
    // unchanged.
    g_signal_connect(w->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       GtkWindowImpl::fire(static_cast<GtkWindowImpl*>(data)->resized);
                       return FALSE;
                     }),
                     w);
    // The callbacks return nothing and so cannot veto the close: FALSE lets GTK destroy the
    // window, which leads to the destroy handler below.
    g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       GtkWindowImpl::fire(static_cast<GtkWindowImpl*>(data)->closing);
                       return FALSE;
                     }),
                     w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<GtkShell*>(data);
                       // Clearing the pointers is what later posted work and run() test to learn
                       // that the window is gone. Stopping the loop then lets run() continue to
                       // its shutdown part.
                       self->main_->window = nullptr;
                       self->main_->view = nullptr;
                       stop_main_loop();
                     }),
                     this);

    webkit_web_view_load_uri(w->view, kEntry);
    gtk_widget_show_all(w->window);
    return *w;
  }

  void on_service_startup(std::function<void()> fn) override { service_startup_.push_back(std::move(fn)); }
  void on_shutdown(std::function<void()> fn) override { shutdown_.push_back(std::move(fn)); }

  // Blocks until the main loop ends. Service start-up callbacks run before the window's started
  // callbacks, so the latter can rely on the services having been started.
  Result<> run() override {
    if (!main_) return fail("no main window");
    running_ = true;
    run_main_loop([this] {
      for (auto& fn : service_startup_) fn();
      if (main_) GtkWindowImpl::fire(main_->started);
    });
    running_ = false;
    // After an ordinary close the destroy handler has already cleared window, and this block is
    // skipped. Otherwise the closing callbacks are run by hand, because gtk_widget_destroy does
    // not send the delete-event that normally runs them.
    if (main_ && main_->window) {
      // Ended by a signal: the window still closes the usual way, so its state is saved.
      GtkWindowImpl::fire(main_->closing);
      gtk_widget_destroy(main_->window);
    }
    // The GTK window is gone by now, so shutdown callbacks can no longer reach the page.
    for (auto& fn : shutdown_) fn();
    return {};
  }

  void quit() override {
    ui::invoke([weak = weak_from_this()] {
      auto self = weak.lock();
      // Asks for a close instead of destroying the window, so it passes through delete-event and
      // the closing callbacks run. With no window left, only the loop needs to stop.
      if (self && self->main_ && self->main_->window) gtk_window_close(GTK_WINDOW(self->main_->window));
      else stop_main_loop();
    });
  }

  void present() override {
    ui::invoke([weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->main_ && self->main_->window) gtk_window_present(GTK_WINDOW(self->main_->window));
    });
  }

  std::shared_ptr<Dialogs> dialogs() override {
    // Created on the first call and then shared by every shell in the process, not kept per
    // instance.
    static std::shared_ptr<Dialogs> d = make_native_dialogs();
    return d;
  }

  // Refuses other schemes on the calling thread, then waits without a time limit while the main
  // thread opens the address.
  Result<> open_url(const std::string& url) override {
    if (!is_web_uri(url.c_str())) return fail(format("cannot open %q: only http and https addresses are opened", {url}));
    // A promise can only be moved; sharing it keeps the posted lambda copyable and the promise
    // alive until it is answered.
    auto promise = std::make_shared<std::promise<Result<>>>();
    auto fut = promise->get_future();
    ui::invoke([this, url, promise, alive = alive_] {
      // Tested before anything reaches through this, which may point to a destroyed shell by the
      // time the work runs.
      if (!*alive) return promise->set_value(fail("the shell has shut down"));
      promise->set_value(open_url_on_ui(url));
    });
    return fut.get();
  }

  // The text is run as the body of an async function: "return 2" yields 2, and a returned
  // JavaScript promise is awaited. Call it off the main thread, because the completion callback
  // needs the loop that this wait would block.
  Result<json> run_script(const std::string& body, std::chrono::milliseconds timeout) override {
    struct Pending {
      std::promise<Result<json>> promise;
    };
    auto pending = std::make_shared<Pending>();
    auto fut = pending->promise.get_future();
    ui::invoke([this, body, pending, alive = alive_] {
      if (!*alive || !main_ || !main_->view) return pending->promise.set_value(fail("no page"));
      // The C callback can carry only a raw pointer, so a heap copy of the shared pointer goes
      // along. The callback wraps it in a unique_ptr and thereby frees it on both the error and
      // the success path.
      auto* keep = new std::shared_ptr<Pending>(pending);
      webkit_web_view_call_async_javascript_function(
          main_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto p = std::unique_ptr<std::shared_ptr<Pending>>(static_cast<std::shared_ptr<Pending>*>(data));
            GErrorBox err;
            auto value = GRef<JSCValue>::take(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, err.out()));
            if (!value) {
              (*p)->promise.set_value(fail(err ? err.message() : "script failed"));
              return;
            }
            // Stays JSON null when the script returns undefined or a value whose JSON text cannot
            // be parsed; both count as success.
            json out;
            if (!jsc_value_is_undefined(value.get())) {
              gchar* text = jsc_value_to_json(value.get(), 0);
              auto parsed = parse_json(text ? text : "null");
              g_free(text);
              if (parsed) out = std::move(*parsed);
            }
            (*p)->promise.set_value(std::move(out));
          },
          keep);
    });
    // The timeout also covers the time spent waiting for the main thread. It ends only the wait:
    // the script keeps running, and its late result goes into Pending, which the callback still
    // holds.
    if (fut.wait_for(timeout) != std::future_status::ready) return fail("script timed out");
    return fut.get();
  }

  Result<> save_screenshot(const std::string& png_path) override {
    auto promise = std::make_shared<std::promise<Result<>>>();
    auto fut = promise->get_future();
    ui::invoke([this, png_path, promise, alive = alive_] {
      if (!*alive || !main_ || !main_->window) return promise->set_value(fail("no window"));
      GdkWindow* gw = gtk_widget_get_window(main_->window);
      // The GDK window exists only once the widget has been realised; before that there is no
      // position to read.
      if (!gw) return promise->set_value(fail("window not realised"));
      int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw), x = 0, y = 0;
      // Converts the position to root window coordinates, since the pixels are read from the root
      // window below.
      gdk_window_get_origin(gw, &x, &y);
      // Read what the screen shows there: the web view draws into surfaces of its own, which
      // the window's own pixels do not include.
      auto pix = GRef<GdkPixbuf>::take(gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h));
      if (!pix) return promise->set_value(fail("cannot read the window's pixels"));
      GErrorBox err;
      if (!gdk_pixbuf_save(pix.get(), png_path.c_str(), "png", err.out(), nullptr)) {
        promise->set_value(fail(err ? err.message() : "cannot save screenshot"));
        return;
      }
      promise->set_value(Result<>{});
    });
    return fut.get();
  }

  // Events may come from any thread; the page is only touched on the main thread. Strings
  // arrive in text form (bridge/events.h); replacing a stray byte is the last defence, since
  // a throw here would end the process from a GLib callback.
  void emit(const std::string& name, const json& data) override {
    constexpr auto replace = json::error_handler_t::replace;
    std::string script = "void (window.__tessaro_emit && window.__tessaro_emit(" + json(name).dump(-1, ' ', true, replace) +
                         ", " + data.dump(-1, ' ', true, replace) + "))";
    ui::invoke([this, script = std::move(script), alive = alive_] {
      if (!*alive || !main_ || !main_->view) return;
      webkit_web_view_evaluate_javascript(main_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  // Must run on the main thread, with an address both callers have already checked to be http or
  // https. It tries the desktop's default handler and falls back to a window of its own when there
  // is none or the launch fails, so it reports success either way.
  Result<> open_url_on_ui(const std::string& url) {
    std::string scheme = url.substr(0, url.find(':'));
    if (GRef<GAppInfo>::take(g_app_info_get_default_for_uri_scheme(scheme.c_str()))) {
      GErrorBox err;
      if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, err.out())) return {};
      std::string text = err ? err.message() : "cannot open URL";
      write_log("[startup] default browser failed, using an in-app window: " + text);
    }
    open_in_app_browser(url);
    return {};
  }

  // Each call opens a separate window that no member keeps track of; closing it destroys it. It
  // shares the web context, and with it the accepted service certificate, but has no
  // script-message handler, so its pages cannot call the bridge.
  void open_in_app_browser(const std::string& url) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1024, 768);
    gtk_window_set_title(GTK_WINDOW(win), opts_.app_name.c_str());
    if (main_ && main_->window) gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(main_->window));
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    // Only web pages here: a page must not steer this window to local files or other schemes.
    g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) -> gboolean {
                       // A response decision is not a navigation decision, and the cast below
                       // would be invalid for it. FALSE leaves it to WebKit's default.
                       if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                       if (is_web_uri(uri) || g_strcmp0(uri, "about:blank") == 0) return FALSE;
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
                       const char* t = webkit_web_view_get_title(v);
                       // An empty title keeps the previous one, which is the application name at
                       // first.
                       if (t && *t) gtk_window_set_title(GTK_WINDOW(w), t);
                     }),
                     win);
    // Lets a page close its window from script; without this handler the emptied window would stay
    // open.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), win);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(win);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    // The type is tested along with the address, so a request for a new window is refused even
    // when it points to an app address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
    // Everything else (a dropped file://, a link to the web, a pop-up) stays out of the window.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // WebKit also reports a load as finished after it failed, so these callbacks do not prove that
    // the page is usable.
    if (event == WEBKIT_LOAD_FINISHED) GtkWindowImpl::fire(static_cast<GtkWindowImpl*>(data)->loaded);
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    // A navigation the policy refused is reported as cancelled; that is no error.
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
        !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
      log_shell_error(format("loading %s failed: %s", {uri ? uri : "", error->message}));
    // FALSE lets WebKit go on to show its own error page.
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    log_shell_error(reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed" : "web process ended");
    // Starts the interface afresh in a new web process. The page's own state is lost, and the
    // navigation callbacks run again.
    webkit_web_view_load_uri(view, kEntry);
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer user) {
    auto* w = static_cast<GtkWindowImpl*>(user);
    gchar** uris = gtk_selection_data_get_uris(data);
    // Data that is not a list of addresses leaves the drag state as it was.
    if (!uris) return;
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u) {
      gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
      if (path) paths.emplace_back(path);
      g_free(path);
    }
    g_strfreev(uris);
    w->drag_context = context;
    w->drag_paths = std::move(paths);
    // The drop was already made and has been waiting for this data. Otherwise the paths are kept
    // until on_drag_drop, and newer data replaces them.
    if (w->drop_waiting) deliver_drop(w);
  }

  // Handles both orders of arrival: a matching context means that the paths are here and can go
  // out at once, otherwise the data has to be requested first.
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer user) {
    auto* w = static_cast<GtkWindowImpl*>(user);
    if (w->drag_context == context) {
      deliver_drop(w);
    } else {
      // The data has not come yet: ask for it; it is delivered when it arrives.
      w->drop_waiting = true;
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    }
    return FALSE;  // the web view still finishes the drop for the page
  }

  // The state is reset before any callback runs, so the next drag starts fresh. Clearing the
  // context matters because a later drag may reuse the same address and would then be taken for
  // one whose data had arrived.
  static void deliver_drop(GtkWindowImpl* w) {
    std::vector<std::string> paths = std::move(w->drag_paths);
    w->drag_paths.clear();
    w->drag_context = nullptr;
    w->drop_waiting = false;
    for (auto& fn : w->dropped) fn(paths);
  }

  // Receives every message of the page on the main thread and chooses by its type field. Each
  // branch answers the reply, so the promise on the page's side settles; TRUE tells WebKit that
  // the reply is taken care of, now or later.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    gchar* text = jsc_value_to_json(value, 0);
    auto msg = parse_json(text ? text : "null");
    g_free(text);
    JSCContext* js = jsc_value_get_context(value);
    // Captures the script context without a reference. That suffices for answers given inside this
    // handler; the call branch takes its own reference because it answers later.
    auto answer = [js](WebKitScriptMessageReply* r, const json& j) {
      auto v = GRef<JSCValue>::take(jsc_value_new_from_json(js, j.dump(-1, ' ', true, json::error_handler_t::replace).c_str()));
      webkit_script_message_reply_return_value(r, v.get());
    };
    if (!msg || !msg->is_object()) {
      webkit_script_message_reply_return_error_message(reply, "bridge message must be an object");
      return TRUE;
    }
    std::string type = msg->value("type", "");
    if (type == "call") {
      json method = msg->value("method", json());
      json args = msg->value("args", json::array());
      json call_id = msg->value("callId", json(""));
      // Reading a non-string as a string below would throw, so an id such as 7 is replaced first
      // and the call still starts.
      if (!call_id.is_string()) call_id = "";
      // Held by hand, not by GRef: the answer goes back through threads in copyable callbacks,
      // and these references must be dropped on the main thread, where the answer runs.
      webkit_script_message_reply_ref(reply);
      g_object_ref(js);
      // The outcome is turned into JSON wherever the dispatcher reports it, then posted to the
      // main thread. The handler has usually returned long before, which is why reply and context
      // are kept by reference.
      self->dispatcher_.start(call_id.get<std::string>(), method, args,
                              [reply, js, answer, alive = self->alive_](bridge::CallOutcome out) {
                                json j = out.ok() ? json{{"result", out.result}} : json{{"error", out.error}};
                                ui::invoke([reply, js, answer, j = std::move(j), alive] {
                                  // After the shell is gone the answer is skipped, but the two
                                  // references are still dropped so that nothing leaks.
                                  if (*alive) answer(reply, j);
                                  webkit_script_message_reply_unref(reply);
                                  g_object_unref(js);
                                });
                              });
      return TRUE;
    }
    if (type == "cancel") {
      // A missing or non-string id is ignored, and the page gets the same empty answer as for an
      // accepted cancel.
      if (msg->contains("callId") && (*msg)["callId"].is_string()) self->dispatcher_.cancel((*msg)["callId"].get<std::string>());
      answer(reply, json::object());
      return TRUE;
    }
    if (type == "ready") {
      // The callbacks run before the answer is sent, so the page learns of success only after they
      // have finished.
      if (self->main_) GtkWindowImpl::fire(self->main_->ready);
      answer(reply, json::object());
      return TRUE;
    }
    if (type == "openURL") {
      std::string url = msg->value("url", "");
      if (!is_web_uri(url.c_str())) {
        answer(reply, {{"error", format("cannot open %q: only http and https addresses are opened", {url})}});
        return TRUE;
      }
      // Calls the main-thread version directly: this handler already runs there, so the posting
      // and waiting of open_url are not needed.
      auto r = self->open_url_on_ui(url);
      answer(reply, r ? json::object() : json{{"error", r.error().text()}});
      return TRUE;
    }
    webkit_script_message_reply_return_error_message(reply, "unknown bridge message");
    return TRUE;
  }

  // Declared before the context and the media server, hence destroyed after them: the scheme
  // handler holds a raw pointer to the registry kept in here.
  ShellOptions opts_;
  GRef<WebKitWebContext> context_holder_;
  WebKitWebContext* context_ = nullptr;  // context_holder_'s, for the many calls that take it
  std::unique_ptr<GtkWindowImpl> main_;
  std::vector<std::function<void()>> service_startup_;
  std::vector<std::function<void()>> shutdown_;
  // Shared with each piece of posted work that captures this, so the flag can still be read after
  // the shell itself has been destroyed.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool running_ = false;
  std::unique_ptr<MediaServer> media_server_;
  bridge::Dispatcher dispatcher_;  // last: destroyed first, cancelling and waiting for calls
};

}  // namespace

Result<std::shared_ptr<DesktopShell>> DesktopShell::create(const bridge::MethodTable& table, ShellOptions opts) {
  if (!gui_available()) return fail("no display available");
  // The shell has to be owned by a shared_ptr, since quit and present rely on weak_from_this. init
  // is separate from the constructor so that it can return an error; if it does, the shell is
  // dropped here.
  auto shell = std::make_shared<GtkShell>(table, std::move(opts));
  if (auto r = shell->init(); !r) return fail(r.error());
  return std::shared_ptr<DesktopShell>(shell);
}

}  // namespace tessaro::shell
