// search_files beside grep -rnF: the same literal over the same generated tree
// of 20,000 files (about 200 MB: source-like text, a few files over the 2 MB
// limit, some binary ones), with the same file filter on both sides.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/file_tools.hpp"
#include "util/process.hpp"
#include "../best_of.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char kNeedle[] = "frobnicate_widget";

using sx::bench::best_of;

// Lines that look like code, with the needle now and then.
std::string text_file(std::mt19937& rng, size_t bytes, bool with_needle) {
  static const char* const kWords[] = {"return", "value", "index", "buffer", "count", "struct", "const",
                                       "string", "while",  "offset", "result", "update", "Parser", "token"};
  std::string s;
  s.reserve(bytes + 100);
  size_t line = 0;
  while (s.size() < bytes) {
    s += "    ";
    int n = 4 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
      s += kWords[rng() % 14];
      s += k + 1 < n ? ' ' : ';';
    }
    if (with_needle && ++line % 9973 == 0) s += " // " + std::string(kNeedle);
    s += '\n';
  }
  return s;
}

size_t make_tree(const fs::path& root) {
  std::mt19937 rng(42);
  size_t total = 0;
  auto put = [&](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    total += bytes.size();
  };
  int files = 0;
  // 40 large text files of 2.5 MB: over the limit, read by grep only.
  for (int i = 0; i < 40; ++i, ++files) put(root / "logs" / ("big" + std::to_string(i) + ".txt"), text_file(rng, 2500000, true));
  // 400 binary files with the filtered extension.
  std::string bin(16384, '\0');
  for (auto& c : bin) c = static_cast<char>(rng());
  for (int i = 0; i < 400; ++i, ++files) put(root / "data" / ("blob" + std::to_string(i) + ".txt"), bin);
  // Source files in 200 folders, two levels deep; a quarter of other types.
  std::vector<std::string> pool;
  for (int i = 0; i < 64; ++i) pool.push_back(text_file(rng, 2000 + rng() % 9000, false));
  for (int i = 0; files < 20000; ++i, ++files) {
    fs::path dir = root / "src" / ("m" + std::to_string(i % 20)) / ("p" + std::to_string(i % 200));
    const char* ext = i % 4 == 0 ? ".md" : i % 4 == 1 ? ".rs" : ".txt";
    // The needle in one file of a thousand: fewer hits than the result
    // limit, so both searches read the whole tree.
    std::string body = pool[static_cast<size_t>(i) % pool.size()];
    if (i % 1000 == 7) body += "    call(" + std::string(kNeedle) + ");\n";
    put(dir / ("f" + std::to_string(i) + ext), body);
  }
  return total;
}

bool grep_tree(const fs::path& root) {
  sx::ProcessSpec how;
  how.program = "grep";
  how.args = {"-rnF", "--include=*.txt", "--include=*.md", kNeedle, root.string()};
  sx::RunOptions opt;
  opt.timeout = std::chrono::minutes(5);
  opt.max_output = 64u << 20;
  auto r = sx::run_process(how, opt);
  return r.started && !r.timed_out && (r.exit_code == 0 || r.exit_code == 1);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/sx-tools-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = fs::path(tmpl) / "ws";
  auto t0 = Clock::now();
  size_t bytes = make_tree(root);
  std::printf("tree: 20000 files, %.1f MB, made in %.1f s\n", static_cast<double>(bytes) / 1e6,
              std::chrono::duration<double>(Clock::now() - t0).count());

  std::string first_line;
  auto ours = [&] {
    auto r = sx::exec_search_files(root.string(), kNeedle, "", "txt, md", sx::ToolLevel::Ws);
    if (!r) return false;
    first_line = r->substr(0, r->find('\n'));
    return true;
  };
  ours();
  grep_tree(root);  // both start from a warm cache
  double t_ours = best_of(3, ours);
  double t_grep = best_of(3, [&] { return grep_tree(root); });
  std::printf("%s\n", first_line.c_str());
  std::printf("search_files (ws level)  %7.3f s   grep -rnF  %7.3f s   ratio %.2f (target <= 1.00) %s\n", t_ours, t_grep,
              t_ours / t_grep, t_ours <= t_grep ? "ok" : "SLOWER");
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
