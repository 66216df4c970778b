#include "shell/render_mode.hpp"
#include "shell/input_method.hpp"

#include <dirent.h>

#include <cstring>

namespace sx::shell {

bool has_gpu_render_node(const std::string& dri_dir) {
  DIR* d = opendir(dri_dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

void choose_paint_mode(WebKitWebView* view, bool gpu) {
  if (gpu) return;
  // Without a GPU (a VM, a remote or virtual display) WebKit composites its
  // layers with a software GL at every redraw, which doubled the window's
  // CPU while an answer streams; painting the page straight into the
  // window is then the cheaper of the two.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitInputMethodContext* im = toplevel_input_method(GTK_WIDGET(view));
  webkit_web_view_set_input_method_context(view, im);
  g_object_unref(im);
}

}  // namespace sx::shell
