#include "shell/render_mode.hpp"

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

}  // namespace sx::shell
