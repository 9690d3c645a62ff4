#include "framework/main_window.hpp"

#include <malloc.h>

#include <cstdio>
#include <memory>

#include "framework/file_drops.hpp"
#include "framework/process_gl.hpp"
#include "framework/web_process_start.hpp"
#include "util/log.hpp"

namespace pal::framework {

namespace {

constexpr const char* kLogTarget = "palisandrix::framework::window";

struct WindowData {
    const PackagedContext* context;
    GtkHost* host;
    WebKitWebView* view;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && is_own_uri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                log::warn(kLogTarget, "Refused navigation to {}", uri ? uri : "(none)");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            log::warn(kLogTarget, "Refused a new window");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Start-up leaves the heap with free space (unpacked assets, the page's first answers)
// that glibc keeps mapped; once the page has settled, it goes back to the system.
constexpr guint kSettleSeconds = 1;

gboolean trim_heap(gpointer) {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) log::debug(kLogTarget, "Page committed");
    if (event == WEBKIT_LOAD_FINISHED) {
        log::info(kLogTarget, "Page loaded: {}", webkit_web_view_get_uri(view));
        g_timeout_add_seconds(kSettleSeconds, trim_heap, nullptr);
    }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    log::error(kLogTarget, "The web process ended (reason {})", static_cast<int>(reason));
}

// A close request never closes the window: the page decides, through force_app_exit.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowData*>(data);
    auto sent = w->host->emit_json("app-close-request", "null");
    if (!sent) {
        std::fprintf(stderr, "Failed to emit close request: %s\n", sent.error().text().c_str());
        w->host->exit(0);
    }
    return TRUE;
}

// The terminals copy their selection and paste on right click; only our own page
// gets the clipboard, and every other permission keeps WebKit's default refusal.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    log::debug(kLogTarget, "Permission request {}", G_OBJECT_TYPE_NAME(request));
    if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_own_uri(uri)) {
        webkit_permission_request_allow(request);
    } else {
        log::warn(kLogTarget, "Refused clipboard access for {}", uri ? uri : "(none)");
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

struct ScriptDialogUnref {
    void operator()(WebKitScriptDialog* d) const { webkit_script_dialog_unref(d); }
};
using ScriptDialogPtr = std::unique_ptr<WebKitScriptDialog, ScriptDialogUnref>;

// One open alert, confirm or prompt. Freed with its GTK dialog, however that goes,
// which answers the page: a dialog closed without OK answers as Cancel.
struct PendingScriptDialog {
    ScriptDialogPtr request;
    GtkEntry* entry = nullptr;  // prompts only

    ~PendingScriptDialog() { webkit_script_dialog_close(request.get()); }
};

void on_script_dialog_response(GtkDialog* box, gint response, gpointer data) {
    auto* pending = static_cast<PendingScriptDialog*>(data);
    WebKitScriptDialog* request = pending->request.get();
    bool ok = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(request)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(request, ok); break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            if (ok) webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(pending->entry));
            break;
        default: break;
    }
    gtk_widget_destroy(GTK_WIDGET(box));
}

// WebKit titles its script dialogs "JavaScript - " and the page's address; ours carry
// the product's name, with WebKit's buttons and default (OK). The page's script waits
// for the answer as it does for WebKit's own dialog; the GTK loop runs on meanwhile.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer data) {
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;  // the page asks none
    auto* w = static_cast<WindowData*>(data);
    GtkWindow* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                            webkit_script_dialog_get_message(request));
    gtk_window_set_title(GTK_WINDOW(box), w->context->product_name.c_str());
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);

    auto* pending = new PendingScriptDialog{ScriptDialogPtr(webkit_script_dialog_ref(request))};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(request));
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
        gtk_widget_show(entry);
        pending->entry = GTK_ENTRY(entry);
        gtk_widget_grab_focus(entry);
    } else {
        // Enter answers OK, as in WebKit's dialog; GTK would focus Cancel first.
        gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK));
    }
    g_object_set_data_full(G_OBJECT(box), "palisandrix-script-dialog", pending,
                           +[](gpointer p) { delete static_cast<PendingScriptDialog*>(p); });
    g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), pending);
    gtk_widget_show(box);
    return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* w = static_cast<WindowData*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, w->context->product_name.c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), w->view);
    log::info(kLogTarget, "Automation session started");
}

struct MemoryPressureSettingsFree {
    void operator()(WebKitMemoryPressureSettings* s) const { webkit_memory_pressure_settings_free(s); }
};

// Ephemeral: the page keeps nothing on disk, and nothing lands in the data folder.
// A terminal flood leaves the web process with a large heap of delivered output that
// WebKit only gives back past a third of its default limit (the machine's RAM, at most
// 3 GB). With a limit near the page's real needs, its memory monitor collects and returns
// that garbage within a poll or two (the strict level is the one that collects). The
// thresholds count the web process's own dirty anonymous memory: about 25 MB at rest,
// about 28 MB once a flood's garbage is collected, but often 60-65 MB when a flood ends
// right after a collection. That is below where a release would collect again, so the
// strict level sits under it (a release at the lower level does not collect). The page
// at rest stays below the lower threshold, so nothing runs then; the process is never
// killed (the kill threshold stays 0).
WebKitWebContext* new_web_context() {
    std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> memory(
        webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(memory.get(), 100);  // MB
    // Strict first: each threshold must stay below the one above it.
    webkit_memory_pressure_settings_set_strict_threshold(memory.get(), 0.5);
    webkit_memory_pressure_settings_set_conservative_threshold(memory.get(), 0.4);
    webkit_memory_pressure_settings_set_poll_interval(memory.get(), 2.0);  // seconds
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", memory.get(), nullptr));
    g_object_unref(data);
    return context;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer context) {
    answer_asset_request(request, *static_cast<const PackagedContext*>(context));
}

}  // namespace

void create_main_window(GtkApplication* app, const PackagedContext& context, Bridge& bridge, GtkHost& host,
                        const WindowOptions& options) {
    WebKitWebContext* web_context = new_web_context();
    // One local document: the caches that speed up browsing only cost memory here.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request,
                                           const_cast<PackagedContext*>(&context), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (options.automation) webkit_web_context_set_automation_allowed(web_context, TRUE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    bridge.install(content);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, context.window.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Text widgets and lists draw as fast without the GPU compositor, whose layers and
    // GL buffers cost the web process the most memory.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The terminals read the clipboard for right-click paste. WebKit refuses such reads
    // without this switch; it only ever applies to our own page, since navigation away
    // from our scheme is refused and the policy admits no other origin's frames.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    bridge.set_view(view);

    // Lives as long as the process, like the window.
    auto* data = new WindowData{&context, &host, view};
    if (options.automation) g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), data);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    if (options.pool) watch_file_drops(view, host, *options.pool);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    // WebDriver's alert commands work only on WebKit's own dialogs: a driven window keeps those.
    if (!options.automation) g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), data);

    GtkWidget* window = gtk_application_window_new(app);
    gtk_widget_set_name(window, context.window.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
    const WindowIcon& icon = context.icon;
    if (icon.rgba.size() == static_cast<size_t>(WindowIcon::kSize) * WindowIcon::kSize * 4) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSize,
                                                     WindowIcon::kSize, WindowIcon::kSize * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), data);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    host.attach_main(GTK_WINDOW(window), view);
    std::string url = scheme + "://localhost/" + context.window.url;
    allow_gl_in_child_processes();  // the first load starts the web process
    webkit_web_view_load_uri(view, url.c_str());
    end_web_process_environment();
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    log::debug(kLogTarget, "Window main created");
}

}  // namespace pal::framework
