// Whether the window is drawn through a GPU, read from the device folder: only
// a render node counts (a card node alone, as some virtual displays have,
// gives no GL of its own), and a missing folder means no GPU.
#include "shell/render_mode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(RenderMode, OnlyARenderNodeCountsAsAGpu) {
  const fs::path base = fs::temp_directory_path() / ("sx_render_mode_" + std::to_string(::getpid()));
  fs::remove_all(base);
  struct Case {
    std::vector<std::string> entries;
    bool gpu;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"card0"}, false},
      {{"by-path", "card0"}, false},
      {{"card0", "renderD128"}, true},
      {{"renderD129"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = base / std::to_string(n++);
    fs::create_directories(dir);
    for (const auto& e : c.entries) std::ofstream(dir / e).put('\n');
    EXPECT_EQ(sx::shell::has_gpu_render_node(dir.string()), c.gpu) << dir;
  }
  EXPECT_FALSE(sx::shell::has_gpu_render_node((base / "missing").string()));
  fs::remove_all(base);
}
