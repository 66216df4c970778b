// The gallery as the Image page opens it: the list of a 1,000-work gallery,
// then the first 120 cards' files read back as data URLs.
#include <cstdio>
#include <fstream>
#include <random>

#include "../best_of.hpp"
#include "imagegen/gallery.hpp"
#include "media/media_commands.hpp"
#include "support/test_app.hpp"

namespace fs = std::filesystem;
using namespace sx;

int main() {
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", (tmp / "data").string());
  fs::create_directories(tmp / "works");
  // A 1024×1024 picture saved as PNG is about 1.5 MB; the bytes are random,
  // as compressed picture data is.
  std::mt19937 rng(7);
  std::string bytes(1536 * 1024, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  std::vector<ImageRecord> recs;
  for (int i = 0; i < 1000; ++i) {
    fs::path p = tmp / "works" / ("Sarvenix_" + std::to_string(i) + "_1.png");
    std::ofstream(p, std::ios::binary) << (i < 120 ? bytes : std::string("x"));
    ImageRecord r;
    r.path = p.string();
    r.prompt = "一只橘猫在樱花树下睡觉，阳光透过花瓣，水彩风格";
    r.model = "Z-Image Turbo Q4_0";
    r.width = r.height = 1024;
    r.steps = 8;
    r.cfg_scale = 1;
    r.seed = i;
    r.time = 1700000000000 + i;
    r.secs = 12.5;
    recs.push_back(r);
  }
  save_image_records(recs);
  std::size_t total = 0;
  double t = bench::best_of(3, [&] {
    auto list = load_image_records();
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& r : list) arr.push_back(image_record_json(r));
    std::string text = arr.dump();
    total = text.size();
    for (std::size_t i = 0; i < 120 && i < list.size(); ++i) {
      auto url = read_image_data_url(list[i].path);
      if (!url) return false;
      total += url->size();
    }
    return list.size() == 1000;
  });
  std::printf("image_history (1,000 records) + read_image x120 (1.5 MB each): %.1f ms (best of 3, %.0f MB of answers; target < 300 ms)\n",
              t * 1000, total / 1048576.0);
  return t >= 0 && t < 0.3 ? 0 : 1;
}
