#include "app/shell/window.h"

#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/bridge_script.h"
#include "app/data_dir.h"
#include "app/dispatcher.h"
#include "app/page_assets.h"
#include "app/shell/assets.h"
#include "app/shell/bridge.h"
#include "app/shell/icon.h"
#include "app/shell/policy.h"
#include "app/state.h"
#include "core/util/json.h"
#include "core/util/wipe.h"

namespace qv::shell {
namespace {

// The settings compiled into the program.
constexpr std::string_view kProductName = "quel-varin";
constexpr std::string_view kWindowLabel = "main";
constexpr std::string_view kWindowTitle = "quel varin";
constexpr int kWindowWidth = 1000;
constexpr int kWindowHeight = 700;
constexpr size_t kContextStackSize = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;
// A page whose web process dies is loaded again, but not for ever.
constexpr int kMostPageRestarts = 3;
// How long a close request waits for the page's answer while no question
// is up; a page that has stopped answering does not hold the window open.
constexpr gint64 kCloseAnswerWaitUs = 3 * G_USEC_PER_SEC;
constexpr guint kCloseCheckIntervalMs = 250;

// Everything the window is made from, built before the window exists.
struct AppContext {
  AssetSet assets{embedded_assets()};
  IconPixels icon{};
  std::string bridge_token;
  std::string page_object_script;
  std::string extra_page_script;
  bool console_to_stderr = false;
  bool guard_navigation = true;
};

// What the window's callbacks reach. Made once and never freed: the process
// ends from inside the event loop's aftermath, and nothing here is released
// on the way out.
struct Shell {
  std::unique_ptr<AppContext> context;
  app::AppState state;
  app::LinuxAppHandle app;
  app::CommandContext command_context{state, app};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int page_restarts = 0;
  // A close request waiting for the page's answer. While it waits, further
  // requests ask nothing again.
  bool close_pending = false;
  gint64 close_deadline_us = 0;
  // The page's question on screen, if any: the page waits for it, so there
  // is at most one.
  GtkWidget* script_dialog = nullptr;
};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "quel varin: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kFatalStatus);
}

void note(const std::string& message) { std::fprintf(stderr, "quel varin: %s\n", message.c_str()); }

// A URI shortened for a diagnostic line.
std::string shown_uri(std::string_view uri) {
  constexpr size_t kLongest = 200;
  if (uri.size() <= kLongest) return std::string(uri);
  return std::string(uri.substr(0, kLongest)) + "...";
}

// Whether the view shows a page of the app's own origin: the only page the
// window answers or tells anything.
bool showing_app_page(const Shell& shell) {
  const char* page = webkit_web_view_get_uri(shell.view);
  return page != nullptr && is_app_uri(page);
}

void set_environment() {
  static constexpr std::pair<const char*, const char*> kVariables[] = {
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"GDK_BACKEND", "x11"},
  };
  for (const auto& [name, value] : kVariables) {
    if (::setenv(name, value, 1) != 0) {
      fatal(std::string("failed to set the environment variable ") + name + " to \"" + value +
            "\": " + std::strerror(errno));
    }
  }
}

// --- the application context, built on its own thread ---------------------

struct ContextJob {
  const ShellOptions* options;
  std::unique_ptr<AppContext> context;
};

void* build_context(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  ::pthread_setname_np(::pthread_self(), "qv-context");
  try {
    auto context = std::make_unique<AppContext>();
    context->icon = window_icon_pixels();
    context->bridge_token = new_bridge_token();
    if (context->bridge_token.empty()) return nullptr;
    context->page_object_script = app::page_object_script(
        app::message_handler_transport(kMessageHandlerName, context->bridge_token));
    context->extra_page_script = job->options->extra_page_script;
    context->console_to_stderr = job->options->console_to_stderr;
    context->guard_navigation = job->options->guard_navigation;
    job->context = std::move(context);
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

std::unique_ptr<AppContext> build_context_on_thread(const ShellOptions& options) {
  ContextJob job{&options, nullptr};
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  const int error = ::pthread_create(&thread, &attributes, build_context, &job);
  ::pthread_attr_destroy(&attributes);
  if (error != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  ::pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("quel varin: the generated application context failed during its creation\n",
               stderr);
    std::fflush(stderr);
    std::exit(kFatalStatus);
  }
  return std::move(job.context);
}

// --- the page's assets ------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const Shell& shell = *static_cast<Shell*>(data);
  const std::optional<std::string> path = app_uri_path(webkit_uri_scheme_request_get_uri(request));
  const EmbeddedAsset* asset = path ? shell.context->assets.find(*path) : nullptr;
  std::optional<std::string> content;
  if (asset != nullptr) content = AssetSet::decompress(*asset);

  int status = 200;
  std::string type;
  if (content) {
    // The MIME type alone: WebKit compares it as a whole.
    const std::string_view full = app::content_type_for(asset->path);
    type = std::string(full.substr(0, full.find(';')));
  } else {
    status = 404;
    content = "not found";
    type = "text/plain";
  }
  GBytes* bytes = g_bytes_new(content->data(), content->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(content->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // WebKit checks module scripts of a custom scheme as cross-origin loads;
  // this names the app's origin as the one allowed to read them, and no
  // other.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- the command bridge ------------------------------------------------------

// A string member of the message, whole (NUL bytes included). The body may
// hold a passphrase, a password or a key: the copy the script engine made of
// it for us is wiped before it is freed.
std::optional<std::string> string_member(JSCValue* message, const char* name) {
  JSCValue* member = jsc_value_object_get_property(message, name);
  std::optional<std::string> text;
  if (member != nullptr && jsc_value_is_string(member)) {
    gsize size = 0;
    // Ours alone from here: taken over, or copied when shared.
    auto* data =
        static_cast<char*>(g_bytes_unref_to_data(jsc_value_to_string_as_bytes(member), &size));
    text = std::string(data != nullptr ? data : "", size);
    if (data != nullptr) OPENSSL_cleanse(data, size);
    g_free(data);
  }
  if (member != nullptr) g_object_unref(member);
  return text;
}

// Bytes for the script engine to copy an answer from, wiped when it lets go
// of them: an answer may be a stored password or key.
GBytes* wiped_bytes(std::string_view text) {
  struct Block {
    void* data;
    size_t size;
  };
  void* data = g_memdup2(text.data(), text.size());
  return g_bytes_new_with_free_func(
      data, text.size(),
      [](gpointer block_pointer) {
        auto* block = static_cast<Block*>(block_pointer);
        OPENSSL_cleanse(block->data, block->size);
        g_free(block->data);
        delete block;
      },
      new Block{data, text.size()});
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // Only a page of the app's own origin, showing in the window, that holds
  // this run's token may call: the token is injected into app pages alone,
  // and the handler object itself is visible to any page.
  std::optional<std::string> token, command, body;
  if (jsc_value_is_object(message)) {
    token = string_member(message, "token");
    command = string_member(message, "command");
    body = string_member(message, "body");
  }
  if (!showing_app_page(shell) || !token || !same_token(shell.context->bridge_token, *token) ||
      !command || !body) {
    webkit_script_message_reply_return_error_message(
        reply, "the command bridge answers only this program's own page");
    return TRUE;
  }
  std::string answer = answer_bridge_call(shell.command_context, *command, *body);
  GBytes* bytes = wiped_bytes(answer);
  wipe_and_release(answer);
  JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(message), bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_bytes_unref(bytes);
  return TRUE;
}

// --- where the view may go ---------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const Shell& shell = *static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own choice (show, or download what it cannot show)
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action);
  const NavigationVerdict verdict = shell.context->guard_navigation
                                        ? navigation_verdict(uri != nullptr ? uri : "", clicked)
                                        : NavigationVerdict::kAllow;
  if (verdict == NavigationVerdict::kAllow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;

  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::kOpenInBrowser) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(shell.window), uri, GDK_CURRENT_TIME, &error)) {
      note("cannot hand " + shown_uri(uri) +
           " to the browser: " + (error ? error->message : "unknown error"));
    }
    if (error != nullptr) g_error_free(error);
  } else if (verdict == NavigationVerdict::kBlock) {
    note("blocked a navigation to " + shown_uri(uri != nullptr ? uri : ""));
  }
  // kAllow of a new window: the window has no second window; the page's own
  // links open in place.
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory"
                                                                         : "it was ended";
  if (shell.page_restarts >= kMostPageRestarts) {
    note(std::string("the page stopped (") + why + ")");
    return;
  }
  ++shell.page_restarts;
  note(std::string("the page stopped (") + why + "); loading it again");
  webkit_web_view_load_uri(view, std::string(kEntryUri).c_str());
}

// --- downloads ---------------------------------------------------------------

constexpr const char* kDownloadFileKey = "qv-download-file";
constexpr const char* kDownloadFailedKey = "qv-download-failed";

// The user's download folder (XDG), or the home folder when none is set, as
// the XDG user-dirs rule has it.
std::string download_directory() {
  g_reload_user_special_dirs_cache();
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir != nullptr && dir[0] != '\0') return dir;
  return g_get_home_dir();
}

// Tells the page how a download ended: the absolute path written, or why
// nothing was. The page learns it only through this event; a page of
// another origin is told nothing.
void tell_page_download(Shell& shell, const char* member, const std::string& text) {
  if (!showing_app_page(shell)) return;
  std::string literal;
  append_json_string(literal, text);
  const std::string script = std::string(
                                 "window.dispatchEvent(new CustomEvent(\"qv-download\", "
                                 "{detail: {") +
                             member + ": " + literal + "}}));";
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// A path as valid UTF-8 for the page (bytes of another encoding replaced).
std::string display_path(const std::string& path) {
  gchar* shown = g_filename_display_name(path.c_str());
  std::string text(shown);
  g_free(shown);
  return text;
}

// The signal's own signature: `suggested` is not const there.
gboolean on_decide_destination(WebKitDownload* download,
                               gchar* suggested,  // NOLINT(readability-non-const-parameter)
                               gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  auto reserved =
      reserve_download_file(download_directory(), suggested != nullptr ? suggested : "");
  if (!reserved.ok()) {
    note("the download was not saved: " + reserved.error());
    g_object_set_data(G_OBJECT(download), kDownloadFailedKey, GINT_TO_POINTER(1));
    webkit_download_cancel(download);
    tell_page_download(shell, "error", display_path(reserved.error()));
    return TRUE;
  }
  const ReservedFile& file = *reserved;
  // Written in a folder of its own, then moved onto the name reserved for
  // it (see ReservedFile): nothing of the user's is ever overwritten.
  g_object_set_data_full(G_OBJECT(download), kDownloadFileKey, new ReservedFile(file),
                         [](gpointer reserved) { delete static_cast<ReservedFile*>(reserved); });
  gchar* uri = g_filename_to_uri(file.staging_path.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri != nullptr ? uri : file.staging_path.c_str());
  g_free(uri);
  return TRUE;
}

const ReservedFile* download_file(WebKitDownload* download) {
  return static_cast<const ReservedFile*>(g_object_get_data(G_OBJECT(download), kDownloadFileKey));
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (g_object_get_data(G_OBJECT(download), kDownloadFailedKey) != nullptr) return;
  g_object_set_data(G_OBJECT(download), kDownloadFailedKey, GINT_TO_POINTER(1));
  if (const ReservedFile* file = download_file(download)) discard_download_file(*file);
  const std::string why = error != nullptr ? error->message : "unknown error";
  note("the download was not saved: " + why);
  tell_page_download(shell, "error", why);
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (g_object_get_data(G_OBJECT(download), kDownloadFailedKey) != nullptr) return;
  const ReservedFile* file = download_file(download);
  if (file == nullptr) return;
  if (auto completed = complete_download_file(*file); !completed.ok()) {
    note("the download was not saved: " + completed.error());
    tell_page_download(shell, "error", display_path(completed.error()));
    return;
  }
  note("saved the download as " + file->path);
  tell_page_download(shell, "path", display_path(file->path));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

// --- the page's questions -----------------------------------------------------

constexpr const char* kScriptDialogKey = "qv-script-dialog";

// The page's alert and confirm, as the program's own dialogs over the
// window. Answered later, from the dialog's response: the page waits.
void on_script_dialog_response(GtkDialog* box, gint response, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  auto* dialog =
      static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(box), kScriptDialogKey));
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT)
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(dialog);
  if (shell.script_dialog == GTK_WIDGET(box)) shell.script_dialog = nullptr;
  // A close request waiting on the page gets its answer soon after this
  // one: its wait starts again.
  if (shell.close_pending) shell.close_deadline_us = g_get_monotonic_time() + kCloseAnswerWaitUs;
  gtk_widget_destroy(GTK_WIDGET(box));  // releases the script dialog
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) return FALSE;  // the page asks for no typed answer
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(shell.window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), std::string(kWindowTitle).c_str());
  // Every question the page asks discards, deletes or replaces something
  // of the user's: a reflex Enter must keep it. OK has to be chosen.
  const GtkResponseType safe = question ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK;
  gtk_dialog_set_default_response(GTK_DIALOG(box), safe);
  webkit_script_dialog_ref(dialog);
  g_object_set_data_full(G_OBJECT(box), kScriptDialogKey, dialog,
                         reinterpret_cast<GDestroyNotify>(webkit_script_dialog_unref));
  g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), &shell);
  shell.script_dialog = box;
  gtk_widget_show_all(box);
  // Enter answers the focused button, Escape always Cancel.
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), safe));
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

// The page's theme, as the page's script sets it on the root element
// ("dark" when the attribute is missing), reported at load and at every
// change. The toolkit's dialogs follow it.
constexpr std::string_view kThemeHandlerName = "qvTheme";
constexpr const char* kThemeWatchScript = R"JS((() => {
  const root = document.documentElement;
  const post = () => {
    try {
      window.webkit.messageHandlers.qvTheme.postMessage(root.getAttribute("data-theme") || "dark");
    } catch (error) {}
  };
  new MutationObserver(post).observe(root, { attributes: true, attributeFilter: ["data-theme"] });
  post();
})();)JS";

gboolean on_theme_message(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer data) {
  const Shell& shell = *static_cast<Shell*>(data);
  if (showing_app_page(shell) && jsc_value_is_string(message)) {
    gchar* theme = jsc_value_to_string(message);
    // A setting of the whole toolkit: it reaches the dialogs and the file
    // picker; the page draws its own colours and does not read it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 std::strcmp(theme, "light") != 0 ? TRUE : FALSE, nullptr);
    g_free(theme);
  }
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

// --- closing ------------------------------------------------------------------

// The page answers whether the window may close: at once when nothing is
// unsaved, else after asking the user. A page without the function (still
// loading, or not the program's page) has nothing to lose.
constexpr const char* kMayCloseScript =
    "if (typeof window.qvConfirmClose !== 'function') return true;\n"
    "return await window.qvConfirmClose();";

void close_window_now(Shell& shell) {
  shell.close_pending = false;
  gtk_widget_destroy(shell.window);  // its destroy ends the event loop
}

void on_may_close_answer(GObject* view, GAsyncResult* result, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (!shell.close_pending) return;  // the wait gave up already
  GError* error = nullptr;
  JSCValue* answer =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // Only a plain "no" keeps the window: a page that failed to answer (its
  // process gone, a script error) cannot hold it open for ever.
  const bool stay =
      answer != nullptr && jsc_value_is_boolean(answer) && !jsc_value_to_boolean(answer);
  if (answer != nullptr) g_object_unref(answer);
  if (error != nullptr) {
    note(std::string("the page did not answer the close request: ") + error->message);
    g_error_free(error);
  }
  if (stay) {
    shell.close_pending = false;
    return;
  }
  close_window_now(shell);
}

gboolean check_close_wait(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (!shell.close_pending) return G_SOURCE_REMOVE;
  if (shell.script_dialog != nullptr || g_get_monotonic_time() < shell.close_deadline_us)
    return G_SOURCE_CONTINUE;
  note("the page did not answer the close request; closing");
  close_window_now(shell);
  return G_SOURCE_REMOVE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.close_pending) {
    // Asked already: the question stays the one on screen.
    if (shell.script_dialog != nullptr) gtk_window_present(GTK_WINDOW(shell.script_dialog));
    return TRUE;
  }
  if (!showing_app_page(shell)) return FALSE;  // closes now
  shell.close_pending = true;
  shell.close_deadline_us = g_get_monotonic_time() + kCloseAnswerWaitUs;
  webkit_web_view_call_async_javascript_function(shell.view, kMayCloseScript, -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_may_close_answer, &shell);
  g_timeout_add(kCloseCheckIntervalMs, check_close_wait, &shell);
  return TRUE;
}

// --- the window ---------------------------------------------------------------

// Where the web view keeps local storage and its caches: beside the
// program's data (XDG data home) and in the XDG cache home.
WebKitWebContext* make_web_context(Shell& shell) {
  std::string data_dir;
  if (auto dir = shell.app.data_dir()) {
    data_dir = app::data_file(*dir, "webview");
  } else {
    data_dir =
        app::data_file(app::data_file(g_get_user_data_dir(), app::kAppIdentifier), "webview");
  }
  const std::string cache_dir = app::data_file(g_get_user_cache_dir(), app::kAppIdentifier);
  // Made here so that they are the owner's alone, as the data directory is.
  if (auto made = app::create_data_dir(data_dir); !made) {
    note("cannot create " + data_dir + ": " + made.error());
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Not registered as local: WebKit then treats the page's own object URLs
  // as local resources of another origin and refuses the downloads made
  // from them.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), &shell);
  return web_context;
}

// A handler of the page's messages that answer, `window.webkit.messageHandlers.<name>`;
// `what` names it in the fatal line when it cannot be registered.
void register_message_handler(WebKitUserContentManager* manager, std::string_view name,
                              GCallback on_message, Shell& shell, const char* what) {
  const std::string handler(name);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          manager, handler.c_str(), nullptr)) {
    fatal(std::string("error while running the application: cannot register ") + what);
  }
  g_signal_connect(manager, ("script-message-with-reply-received::" + handler).c_str(), on_message,
                   &shell);
}

WebKitUserContentManager* make_content_manager(Shell& shell) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  register_message_handler(manager, kMessageHandlerName, G_CALLBACK(on_script_message), shell,
                           "the command bridge");
  register_message_handler(manager, kThemeHandlerName, G_CALLBACK(on_theme_message), shell,
                           "the theme watch");
  const std::string app_pages = std::string(kAppOrigin) + "/*";
  const char* allowed[] = {app_pages.c_str(), nullptr};
  const std::string theme_watch(kThemeWatchScript);
  const std::string* sources[] = {&shell.context->extra_page_script,
                                  &shell.context->page_object_script, &theme_watch};
  for (const std::string* source : sources) {
    if (source->empty()) continue;
    WebKitUserScript* script =
        webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  return manager;
}

void open_window(Shell& shell) {
  WebKitWebContext* web_context = make_web_context(shell);
  WebKitUserContentManager* content = make_content_manager(shell);
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);
  if (shell.context->console_to_stderr) {
    webkit_settings_set_enable_write_console_messages_to_stdout(
        webkit_web_view_get_settings(shell.view), TRUE);
  }
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &shell);
  g_signal_connect(shell.view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  shell.window = GTK_WIDGET(window);
  gtk_window_set_title(window, std::string(kWindowTitle).c_str());
  gtk_window_set_role(window, std::string(kWindowLabel).c_str());
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(window, TRUE);
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(shell.context->icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                               kIconSize, kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &shell);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(shell.view, std::string(kEntryUri).c_str());
  gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
}

}  // namespace

void run() { run_with(ShellOptions{}); }

void run_with(const ShellOptions& options) {
  set_environment();

  // The one managed state, empty; never freed (see Shell). Held from a
  // static so that it stays reachable on every way out, the early ones
  // through `fatal` included, and a leak check at exit does not count it.
  static Shell* const shell = new Shell();
  shell->context = build_context_on_thread(options);

  g_set_prgname(std::string(kProductName).c_str());
  g_set_application_name(std::string(kWindowTitle).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fatal(std::string("error while running the application: cannot open the display") +
          (display != nullptr && display[0] != '\0' ? std::string(" ") + display
                                                    : std::string(" (DISPLAY is not set)")));
  }
  open_window(*shell);
  gtk_main();
  // The window is gone: end here, without unwinding into anything of ours.
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace qv::shell
