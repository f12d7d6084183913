#include "desktop/platform/main_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "desktop/platform/application.h"

namespace ruskel::platform {

namespace {

// Ordered: replies keep the key order of the records they carry.
using json = nlohmann::ordered_json;

// window.__RUSKEL__, injected at document start into the application's own pages only. Replies
// come back as JSON texts, {"ok": value} or {"err": sentence}, each as the message of the error
// with which the native side settles the message: that way the reply needs no script value on the
// native side (see answer()).
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__RUSKEL__) return;
  const channel = window.webkit.messageHandlers.ruskel;
  const handlers = new Map();
  const replyText = (error) => {
    if (error instanceof Error && error.name === "Error") return error.message;
    throw error;
  };
  const send = (message) =>
    channel.postMessage(JSON.stringify(message)).catch(replyText).then((text) => {
      const reply = JSON.parse(text);
      if ("err" in reply) throw reply.err;
      return reply.ok;
    });
  const bridge = {
    invoke: (command, args) => send({ kind: "invoke", command, args: args ?? {} }),
    listen: (event, handler) =>
      send({ kind: "listen", event }).then((id) => {
        handlers.set(id, { event, handler });
        return () => {
          handlers.delete(id);
          return send({ kind: "unlisten", event, id }).then(() => undefined);
        };
      }),
    __deliver: (event, payload) => {
      for (const entry of [...handlers.values()]) {
        if (entry.event !== event) continue;
        try {
          entry.handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(window, "__RUSKEL__", { value: Object.freeze(bridge) });
})();)JS";

constexpr const char* kMessageChannel = "ruskel";
constexpr std::chrono::milliseconds kLongestReloadPause{60000};
// Resolves once the page has drawn its first screen: something to read (a frame of the page's
// background alone shows as empty as the window itself) and nothing marked busy (aria-busy, as a
// page marks a screen that waits for its data, such as "Starting…"), with its fonts; an animation
// frame's callbacks run before that frame is drawn, so the next frame's come after it.
constexpr const char* kAfterFirstScreen = R"JS(await new Promise((done) => {
  const look = () =>
    document.body?.innerText.trim() && !document.querySelector('[aria-busy="true"]')
      ? done()
      : requestAnimationFrame(look);
  look();
});
await document.fonts.ready;
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));)JS";
// The loaded page's background colour, light or dark as the page has chosen.
constexpr const char* kPageBackground =
    "return getComputedStyle(document.documentElement).backgroundColor;";
// Where a window waits for the page's first screen on X11: mapped, so that WebKit renders, and
// far beyond any monitor.
constexpr int kOffScreen = -20000;

std::string app_url(std::string_view path) {
  return std::string(kAppOrigin) + std::string(path);
}

bool is_app_page(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(app_url("/"));
}

void load_app_page(WebKitWebView* view) {
  webkit_web_view_load_uri(view, app_url("/index.html").c_str());
}

// The default window icon: the page mark in #f7f5ef on a rounded #3157d5 square with a 3-pixel
// transparent margin.
GdkPixbuf* draw_window_icon() {
  constexpr int kSize = 32;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  const double x = 3, y = 3, side = kSize - 6, radius = 6;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + side - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x31 / 255.0, 0x57 / 255.0, 0xd5 / 255.0);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0xf7 / 255.0, 0xf5 / 255.0, 0xef / 255.0);
  cairo_rectangle(cr, 10, 8, 12, 16);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0x31 / 255.0, 0x57 / 255.0, 0xd5 / 255.0);
  for (int line = 0; line < 3; ++line) {
    cairo_rectangle(cr, 12, 11 + line * 4, line == 2 ? 5 : 8, 1.5);
  }
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

// What the web view's context menu keeps: editing and copying. Back, Forward, Stop, Reload, the
// link, image and media items and the inspector belong to a browser, not to this window.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool trim_context_menu(WebKitContextMenu* menu) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* item = items; item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    if (!webkit_context_menu_item_is_separator(entry) &&
        !editing_action(webkit_context_menu_item_get_stock_action(entry))) {
      webkit_context_menu_remove(menu, entry);
    }
  }
  g_list_free(items);
  bool after_separator = true;  // a separator at the start goes too
  items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* item = items; item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    const bool separator = webkit_context_menu_item_is_separator(entry);
    if (separator && (after_separator || item->next == nullptr)) {
      webkit_context_menu_remove(menu, entry);
    } else {
      after_separator = separator;
    }
  }
  g_list_free(items);
  // A separator left at the end (the last item removed before it).
  const guint left = webkit_context_menu_get_n_items(menu);
  if (left > 0 && webkit_context_menu_item_is_separator(
                      webkit_context_menu_get_item_at_position(menu, left - 1))) {
    webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, left - 1));
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

std::chrono::milliseconds page_reload_pause(int ends_in_a_row) {
  if (ends_in_a_row <= 1) {
    return std::chrono::milliseconds(0);
  }
  const int doublings = std::min(ends_in_a_row - 2, 6);
  return std::min(std::chrono::milliseconds(1000 << doublings), kLongestReloadPause);
}

struct MainWindow::Impl {
  const AssetTable& assets;
  std::function<bool(BridgeCall)> handler;
  std::function<void()> close_requested;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  long next_listener = 1;
  // The page process's ends since the page last lived longer than the longest pause.
  int ends_in_a_row = 0;
  std::chrono::steady_clock::time_point loaded_at = std::chrono::steady_clock::now();
  guint reload_source = 0;

  // How a window that waits for the page's first screen is kept from the person's eyes. WebKit
  // renders only for a mapped view, and a window shown before the page has painted is an empty
  // box for seconds, so on X11 the window is mapped off the screen, unmanaged (override-redirect):
  // a window manager would pull a managed window onto the screen. It is handed to the window
  // manager when it shows, without being unmapped for GTK, so that the view keeps what it drew.
  // Elsewhere (Wayland, where a program cannot place its windows) it stays unmapped until the page
  // has loaded.
  enum class Concealed { no, off_screen, unmapped };
  Concealed concealed = Concealed::no;
  std::chrono::milliseconds longest_wait;
  guint limit_source = 0;
  bool page_loaded = false;
  bool frame_awaited = false;
  bool painted = false;
  // Cancels the frame check when the window goes first.
  GCancellable* cancellable = g_cancellable_new();
  // The window's own background: the page's, once the page has told it.
  GtkCssProvider* background_style = gtk_css_provider_new();
  // The X server's background is a picture of the window until the window is mapped again.
  bool snapshot_painted = false;

  Impl(const AssetTable& table, std::chrono::milliseconds wait_limit,
       std::function<bool(BridgeCall)> on_call, std::function<void()> on_close)
      : assets(table),
        handler(std::move(on_call)),
        close_requested(std::move(on_close)),
        longest_wait(wait_limit) {}

  void serve(WebKitURISchemeRequest* request) {
    const auto answer = serve_asset(assets, webkit_uri_scheme_request_get_path(request));
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.mime.empty()) {
      webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (answer.content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  answer.content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void load() {
    loaded_at = std::chrono::steady_clock::now();
    load_app_page(view);
  }

  // A page process that died is replaced by loading the page again: at once the first time, then
  // after growing pauses while it keeps dying soon after each load.
  void on_page_process_ended(WebKitWebProcessTerminationReason reason) {
    if (ends_in_a_row > 0 && std::chrono::steady_clock::now() - loaded_at > kLongestReloadPause) {
      ends_in_a_row = 0;
    }
    ++ends_in_a_row;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory";
    const auto log = log::get("ruskel_companion_lib");
    if (ends_in_a_row == 1) {
      log->warn("page process ended ({}); loading the page again", why);
    } else if (ends_in_a_row == 2) {
      log->warn(
          "page process keeps ending ({}); loading the page again after pauses that grow "
          "up to {} s",
          why, std::chrono::duration_cast<std::chrono::seconds>(kLongestReloadPause).count());
    }
    const auto pause = page_reload_pause(ends_in_a_row);
    if (pause.count() == 0) {
      return load();
    }
    if (reload_source != 0) {
      g_source_remove(reload_source);
    }
    reload_source = g_timeout_add(
        static_cast<guint>(pause.count()),
        +[](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          impl->reload_source = 0;
          impl->load();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  ~Impl() {
    for (const guint source : {reload_source, limit_source}) {
      if (source != 0) {
        g_source_remove(source);
      }
    }
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    g_object_unref(background_style);
  }

  void show() {
    stop_waiting();
    if (std::exchange(concealed, Concealed::no) == Concealed::off_screen) {
      hand_to_window_manager();
    }
    GtkWindow* shown = GTK_WINDOW(window);
    gtk_window_deiconify(shown);
    gtk_widget_show(window);
    gtk_window_present(shown);
  }

  void hide() {
    stop_waiting();
    gtk_widget_hide(window);
    if (std::exchange(concealed, Concealed::no) == Concealed::off_screen) {
      // Back to the window manager, where it would have placed the window.
      gdk_window_set_override_redirect(gtk_widget_get_window(window), FALSE);
      move_to_middle();
    }
  }

  void show_when_painted() {
    if (concealed != Concealed::no) {
      return;  // waiting already
    }
    if (painted || gtk_widget_get_visible(window)) {
      return show();
    }
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) {
      concealed = Concealed::off_screen;
      gtk_widget_realize(window);
      gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
      gtk_window_move(GTK_WINDOW(window), kOffScreen, kOffScreen);
      gtk_widget_show(window);
    } else {
      concealed = Concealed::unmapped;
    }
    limit_source = g_timeout_add(
        static_cast<guint>(longest_wait.count()),
        +[](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          impl->limit_source = 0;
          log::get("ruskel_companion_lib")
              ->warn("the page has not painted within {} ms; showing the window anyway",
                     impl->longest_wait.count());
          impl->show();
          return G_SOURCE_REMOVE;
        },
        this);
    await_first_screen();
  }

  void stop_waiting() {
    if (limit_source != 0) {
      g_source_remove(limit_source);
      limit_source = 0;
    }
  }

  // The window manager takes a window when it is mapped, and an override-redirect window is
  // its own until then: at the X level it is unmapped and mapped again. GTK is not told, so that
  // the view stays mapped and keeps its frame to draw at once (a view that GTK unmaps drops what it
  // drew, and the window would show the bare background until the page draws again).
  void hand_to_window_manager() {
    GdkWindow* native = gtk_widget_get_window(window);
    paint_server_snapshot();
    Display* display = GDK_WINDOW_XDISPLAY(native);
    XUnmapWindow(display, GDK_WINDOW_XID(native));
    move_to_middle();  // unmapped, so never seen there unmanaged; and at once, unmanaged yet
    gdk_window_set_override_redirect(native, FALSE);
    XMapWindow(display, GDK_WINDOW_XID(native));
  }

  // The X server paints a window's background the moment it maps the window, and GTK draws only
  // once it has seen the window mapped (on a busy machine a tenth of a second later or more): for
  // the mapping that shows the window, its background is a picture of it as GTK draws it now.
  void paint_server_snapshot() {
    GdkWindow* native = gtk_widget_get_window(window);
    cairo_surface_t* snapshot = gdk_window_create_similar_surface(
        native, CAIRO_CONTENT_COLOR, gdk_window_get_width(native), gdk_window_get_height(native));
    cairo_t* cr = cairo_create(snapshot);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(snapshot);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_pattern(native, pattern);
    G_GNUC_END_IGNORE_DEPRECATIONS
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(snapshot);
    snapshot_painted = true;
  }

  // Where a window manager places a new window: the middle of the monitor's work area.
  void move_to_middle() {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    GdkRectangle area{0, 0, 0, 0};
    if (monitor != nullptr) {
      gdk_monitor_get_workarea(monitor, &area);
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    gtk_window_move(GTK_WINDOW(window), area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
  }

  // The window's background is the page's, so that what shows where the page has not drawn yet
  // (a window just mapped or made larger) is the page's background, in light and dark: WebKit
  // paints it under a page that has not drawn its own, GTK under the view, and the X server into
  // an exposed part of the window before GTK draws there (its default is black, or the desktop
  // behind).
  void take_page_background(const GdkRGBA& colour) {
    webkit_web_view_set_background_color(view, &colour);
    gchar* text = gdk_rgba_to_string(&colour);
    const std::string css = std::string("window { background-color: ") + text + "; }";
    g_free(text);
    gtk_css_provider_load_from_data(background_style, css.c_str(), -1, nullptr);
    paint_server_background(colour);
  }

  void paint_server_background(const GdkRGBA& colour) {
    GdkWindow* native = gtk_widget_get_window(window);
    if (native == nullptr || colour.alpha < 1) {
      return;
    }
    // Deprecated because GTK itself no longer draws with it; it is still the X server's.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(native, &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // The X server's background as the window's style has it: the theme's until the page has told
  // its own.
  void paint_style_background() {
    GdkRGBA* colour = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL,
                          GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &colour, nullptr);
    if (colour != nullptr) {
      paint_server_background(*colour);
      gdk_rgba_free(colour);
    }
  }

  void on_load_changed(WebKitLoadEvent event) {
    page_loaded = event == WEBKIT_LOAD_FINISHED;
    if (page_loaded) {
      ask_page_background();
    }
    await_first_screen();
  }

  void ask_page_background() {
    webkit_web_view_call_async_javascript_function(
        view, kPageBackground, -1, nullptr, nullptr, nullptr, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          g_clear_error(&error);
          if (value == nullptr) {
            return;  // the window has gone, or the page went away meanwhile
          }
          gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          g_object_unref(value);
          GdkRGBA colour;
          if (text != nullptr && gdk_rgba_parse(&colour, text)) {
            static_cast<Impl*>(self)->take_page_background(colour);
          }
          g_free(text);
        },
        this);
  }

  // Asks the loaded page for its first screen while the window waits for it; the page renders
  // only while the window is mapped.
  void await_first_screen() {
    if (frame_awaited || !page_loaded || concealed == Concealed::no) {
      return;
    }
    if (concealed == Concealed::unmapped) {
      return show();  // without a mapped window, the loaded page is the most to wait for
    }
    frame_awaited = true;
    webkit_web_view_call_async_javascript_function(
        view, kAfterFirstScreen, -1, nullptr, "ruskel-first-screen", nullptr, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          g_clear_object(&value);
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          const bool ran = error == nullptr;
          g_clear_error(&error);
          if (cancelled) {
            return;  // the window has gone
          }
          // Not run: the page went away meanwhile, and its next load asks again.
          static_cast<Impl*>(self)->on_frame_check(ran);
        },
        this);
  }

  void on_frame_check(bool ran) {
    frame_awaited = false;
    if (ran) {
      painted = true;
      if (concealed != Concealed::no) {
        show();
      }
    }
  }

  // Sends one reply JSON text back to the page as plain text, never as a script value: WebKit
  // reads a reply value in the script context it uses for messages at that moment, and drops
  // that context after some seconds without messages. A value made in the message's context and
  // sent after that (a folder picker open for a while) would be read by another script engine
  // than its own, which corrupts the heap of this process. Main thread.
  static void answer(WebKitScriptMessageReply* reply, const json& body) {
    webkit_script_message_reply_return_error_message(
        reply, body.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  }

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    const auto refuse = [&](const char* sentence) { answer(reply, json{{"err", sentence}}); };
    if (!is_app_page(webkit_web_view_get_uri(view))) {
      return refuse(kRefusedCaller);
    }
    if (!jsc_value_is_string(value)) {
      return refuse(kUnreadableCall);
    }
    gchar* text = jsc_value_to_string(value);
    const json message = json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
      return refuse(kUnreadableCall);
    }
    const auto& kind = message["kind"].get_ref<const std::string&>();
    if (kind == "listen" || kind == "unlisten") {
      if (!message.contains("event") || !message["event"].is_string()) {
        return refuse(kUnreadableCall);
      }
      if (kind == "listen") {
        return answer(reply, json{{"ok", next_listener++}});
      }
      if (!message.contains("id") || !message["id"].is_number_integer()) {
        return refuse(kUnreadableCall);
      }
      return answer(reply, json{{"ok", message["id"]}});
    }
    if (kind != "invoke" || !message.contains("command") || !message["command"].is_string() ||
        !message.contains("args") || !message["args"].is_object()) {
      return refuse(kUnreadableCall);
    }
    webkit_script_message_reply_ref(reply);
    // The page's call is answered once; a second answer is dropped.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto respond = [reply, answered](BridgeReply result) {
      if (answered->exchange(true)) {
        return;
      }
      run_on_main([reply, result = std::move(result)] {
        answer(reply, result ? json{{"ok", *result}} : json{{"err", result.error()}});
        webkit_script_message_reply_unref(reply);
      });
    };
    const bool taken = handler(BridgeCall{message["command"], message["args"], respond});
    if (!taken) {
      answer(reply, json{{"err", kUnknownCommand}});
      webkit_script_message_reply_unref(reply);
    }
  }

  // The page's scheme: the application's own origin, served from the asset table.
  void serve_app_scheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<Impl*>(self)->serve(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  // The bridge: window.__RUSKEL__ injected into the application's own pages, and the message
  // channel that brings their calls here.
  WebKitUserContentManager* make_bridge() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allowed = app_url("/*");
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageChannel,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::ruskel",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->on_message(value, reply);
                       return TRUE;
                     }),
                     this);
    return content;
  }

  // The view, with the bridge, and what keeps its page alive and tells when it has loaded.
  void make_view(WebKitUserContentManager* content) {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                        webkit_web_context_get_default(), "user-content-manager",
                                        content, nullptr));
    g_object_unref(content);
    // The page runs in a process of its own; a window left showing a dead page would answer
    // nothing, so a page process that dies is replaced by loading the page again.
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
          if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
            static_cast<Impl*>(self)->on_page_process_ended(reason);
          }
        }),
        this);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       static_cast<Impl*>(self)->on_load_changed(event);
                     }),
                     this);
  }

  // The window shows only the application's own page, as an application and not a browser: a
  // file dropped on it, or a link, must not take it elsewhere (where the page and its bridge would
  // be gone), and neither the context menu nor the mouse moves through the view's history.
  void guard_navigation() {
    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) -> gboolean {
          if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return FALSE;
          }
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          if (is_app_page(
                  webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
            return FALSE;
          }
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }),
        nullptr);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean {
                       return trim_context_menu(menu);  // true: no menu at all
                     }),
                     nullptr);
    // The mouse's back and forward buttons.
    for (const char* signal : {"button-press-event", "button-release-event"}) {
      g_signal_connect(view, signal,
                       G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer) -> gboolean {
                         return event->button == 8 || event->button == 9;
                       }),
                       nullptr);
    }
  }

  // The window around the view: its icon, size, close request and no maximize.
  void make_window(GtkApplication* app, const WindowSettings& settings) {
    // The installed application icon in all its sizes; the drawn one when it is not installed.
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), settings.icon_name.c_str())) {
      gtk_window_set_default_icon_name(settings.icon_name.c_str());
    } else {
      GdkPixbuf* icon = draw_window_icon();
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }

    window = gtk_application_window_new(app);
    GtkWindow* shown = GTK_WINDOW(window);
    gtk_window_set_title(shown, settings.title.c_str());
    gtk_window_set_default_size(shown, settings.width, settings.height);
    gtk_window_set_position(shown, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(shown, TRUE);
    // The minimum inner size is the view's; no maximum.
    gtk_widget_set_size_request(GTK_WIDGET(view), settings.min_width, settings.min_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                       static_cast<Impl*>(self)->close_requested();
                       return TRUE;
                     }),
                     this);
    // The standard Close shortcut is a close request like the title bar's button.
    GSimpleAction* close = g_simple_action_new("close", nullptr);
    g_signal_connect(close, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer target) {
                       gtk_window_close(GTK_WINDOW(target));
                     }),
                     window);
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(close));
    g_object_unref(close);
    const gchar* close_keys[] = {"<Primary>w", nullptr};
    gtk_application_set_accels_for_action(app, "win.close", close_keys);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(background_style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // No maximize: the window manager is told to offer no zoom control, and a maximize that
    // arrives anyway (a title-bar double click) is undone.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                       gdk_window_set_functions(
                           gtk_widget_get_window(widget),
                           static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
                       static_cast<Impl*>(self)->paint_style_background();
                     }),
                     this);
    g_signal_connect(window, "style-updated", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<Impl*>(self)->paint_style_background();
                     }),
                     this);
    // Mapped: the server has painted the picture; what is exposed later (a larger window) gets the
    // plain background again.
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* impl = static_cast<Impl*>(self);
                       if (std::exchange(impl->snapshot_painted, false)) {
                         impl->paint_style_background();
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(
        window, "window-state-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* event, gpointer) {
          if ((event->changed_mask & event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
            gtk_window_unmaximize(GTK_WINDOW(widget));
          }
          return FALSE;
        }),
        nullptr);
  }
};

MainWindow::MainWindow(GtkApplication* app, const WindowSettings& settings,
                       const AssetTable& assets, std::function<bool(BridgeCall)> handler,
                       std::function<void()> close_requested)
    : impl_(std::make_unique<Impl>(assets, settings.first_screen_limit, std::move(handler),
                                   std::move(close_requested))) {
  impl_->serve_app_scheme();
  impl_->make_view(impl_->make_bridge());
  impl_->guard_navigation();
  impl_->make_window(app, settings);
}

MainWindow::~MainWindow() = default;

void MainWindow::load() {
  impl_->load();
}

void MainWindow::show() {
  impl_->show();
}

void MainWindow::show_when_painted() {
  impl_->show_when_painted();
}

void MainWindow::hide() {
  impl_->hide();
}

void MainWindow::emit(const std::string& channel, const std::string& payload_json) {
  run_on_main([impl = impl_.get(), channel, payload_json] {
    if (!is_app_page(webkit_web_view_get_uri(impl->view))) {
      return;
    }
    const std::string script = "window.__RUSKEL__ && window.__RUSKEL__.__deliver(" +
                               json(channel).dump(-1, ' ', false, json::error_handler_t::replace) +
                               ", " + payload_json + ");";
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

GtkWindow* MainWindow::native() const {
  return GTK_WINDOW(impl_->window);
}

}  // namespace ruskel::platform
