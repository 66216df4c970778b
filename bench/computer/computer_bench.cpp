// computer_screenshot's capture and JPEG on a 1920 × 1080 screen beside
// ImageMagick's `import -window root` to a JPEG of the same 1280 × 720 size.
// The 350 ms wait for the window to leave the screen is left out of both.
// Usage: computer_bench [runs]   (starts its own Xvfb)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "best_of.hpp"
#include "computer/capture.hpp"
#include "support/private_bus.hpp"
#include "util/process.hpp"

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  auto [xvfb, display, why] = sx::test::start_for_line(
      {.program = "Xvfb", .args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}});
  if (!xvfb || display.empty()) {
    std::fprintf(stderr, "could not start Xvfb: %s\n", why.c_str());
    return 1;
  }
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  auto cap = sx::x11_screen_capture();
  std::size_t bytes = 0;
  double ours = sx::bench::best_of(runs, [&] {
    auto s = sx::capture_screen(*cap);
    if (s) bytes = s->data_url.size();
    return s.has_value() && s->width == 1280 && s->height == 720;
  });
  auto out = std::filesystem::temp_directory_path() / "sarvenix-bench-import.jpg";
  double theirs = sx::bench::best_of(runs, [&] {
    auto r = sx::run_process({.program = "import", .args = {"-window", "root", "-resize", "1280x720", "-quality", "85",
                                                            out.string()}},
                             {.timeout = std::chrono::milliseconds(30000)});
    return r.ok();
  });
  std::filesystem::remove(out);
  xvfb->kill_and_wait();
  if (ours < 0 || theirs < 0) return 1;
  double ratio = ours / theirs;
  std::printf("screen 1920x1080 -> 1280x720 JPEG (data URL %zu bytes), best of %d\n", bytes, runs);
  std::printf("capture_screen %.3f s   import -window root %.3f s   ratio %.2f (target <= 0.50) %s\n", ours, theirs,
              ratio, ratio <= 0.5 ? "ok" : "SLOWER");
  return 0;
}
