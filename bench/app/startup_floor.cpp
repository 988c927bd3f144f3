// The floor: the least a GTK + WebKitGTK program does to show a page, with the program's window
// size and first-paint probe. FLOOR_POLICY_NEVER=1 also takes the program's hardware-acceleration
// policy; without it the web view keeps its default.
#include <gtk/gtk.h>
#include <unistd.h>

#include <webkit2/webkit2.h>
#include <cstdlib>

int main() {
  gtk_init(nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "tovikBench");
  g_signal_connect(ucm, "script-message-received::tovikBench",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                     const char line[] = "first-paint\n";
                     (void)!write(2, line, sizeof line - 1);
                   }),
                   nullptr);
  WebKitUserScript* probe = webkit_user_script_new(
      "addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
      " webkit.messageHandlers.tovikBench.postMessage(0))));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, probe);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  if (const char* never = getenv("FLOOR_POLICY_NEVER"); never && never[0] == '1') {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
