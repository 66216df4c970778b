// HTML to text for a model beside w3m's dump of the same page: a generated
// 5 MB page shaped like a real one (head with styles and scripts, inline
// scripts and SVG, navigation lists, tables, entities, Chinese and English
// prose). Ours counts reading the file, decoding and converting.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "tools/web_text.hpp"
#include "util/process.hpp"

#include "../best_of.hpp"

namespace fs = std::filesystem;

namespace {

using sx::bench::best_of;

// The seed is fixed and the draws are plain remainders of the generator's output, so one build
// makes the same page on every run and its timings can be compared.
std::string make_page(std::size_t target) {
  std::mt19937 rng(7);
  const char* en[] = {"model", "memory", "context", "layer", "token", "weights", "server", "download",
                      "the", "of", "and", "with", "runs", "fast", "local", "search"};
  const char* zh[] = {"模型", "显存", "上下文", "下载", "服务器", "本地", "速度", "搜索", "网页", "结果"};
  // Two draws go into each word, the first picking Chinese about one time in three. A space
  // follows every word, the last included.
  auto words = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s += (rng() % 3 == 0) ? zh[rng() % 10] : en[rng() % 16];
      s += ' ';
    }
    return s;
  };
  std::string p =
      "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Benchmark page</title>\n"
      "<style>body{font:14px sans-serif}table td{padding:2px 4px}.nav li{display:inline}</style>\n"
      "<script>window.dataLayer=[];function track(a,b){return a<b&&b>0;}</script>\n"
      "<link rel=\"stylesheet\" href=\"/a.css\"></head><body>\n";
  int section = 0;
  // The size is checked only between sections, so the page passes the target by less than one
  // section, plus the footer.
  while (p.size() < target) {
    ++section;
    p += "<header class=\"top\"><nav class=\"nav\"><ul>";
    for (int i = 0; i < 8; ++i) p += "<li><a href=\"/s/" + std::to_string(i) + "\">" + words(2) + "</a></li>";
    p += "</ul></nav></header>\n<section><article><h1>Section " + std::to_string(section) + " &amp; more</h1>\n";
    for (int i = 0; i < 6; ++i)
      p += "<p class=\"body\">" + words(40) + "&lt;tag&gt; &quot;quoted&quot;&nbsp;&nbsp;it&#39;s<br>" + words(20) +
           "<BR/>" + words(10) + "</p>\n";
    // The script holds "i<10" and a quoted div, which a converter has to skip as script text and
    // not read as tags.
    p += "<script type=\"text/javascript\">(function(){var x=" + std::to_string(rng()) +
         ";for(var i=0;i<10;i++){x=x*31+i;}document.write('<div>'+x+'</div>');})();</script>\n";
    p += "<table class=\"data\"><thead><tr><th>名称</th><th>Size</th><th>Speed</th></tr></thead><tbody>\n";
    for (int r = 0; r < 12; ++r)
      p += "<tr><td>" + words(3) + "</td><td>" + std::to_string(rng() % 100000) + " MB</td><td>" +
           std::to_string(rng() % 100) + ".5 t/s</td></tr>\n";
    p += "</tbody></table>\n<div class=\"card\"><svg width=\"16\" height=\"16\"><path d=\"M0 0L16 16\"/></svg>"
         "<span>" + words(8) + "</span></div>\n<!-- comment " + words(4) + "-->\n";
    p += "<ul class=\"list\">";
    for (int i = 0; i < 5; ++i) p += "<li>" + words(6) + "</li>";
    p += "</ul><noscript><img src=\"/pixel.gif\"></noscript></article></section>\n";
  }
  return p + "<footer><p>&copy; footer</p></footer></body></html>\n";
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is no number reads as 0 and is raised to 1, so "abc", "0" and "-3" each give
  // one run.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The process id in the name keeps two benchmarks running at once out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("sx-web-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "page.html";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its size is read or either side opens it.
  std::ofstream(file, std::ios::binary) << make_page(5u << 20);
  std::printf("page: %.1f MB\n", static_cast<double>(fs::file_size(file)) / (1 << 20));

  std::size_t lines = 0;
  double ours = best_of(runs, [&] {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = sx::html_to_text(sx::decode_web_text(ss.str(), "text/html"));
    lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return !text.empty();
  });
  double w3m = best_of(runs, [&] {
    // Starting the process counts in w3m's time. Both charsets are named so that neither the input
    // nor the output encoding is left to w3m's defaults.
    sx::ProcessSpec how;
    how.program = "w3m";
    how.args = {"-dump", "-T", "text/html", "-I", "UTF-8", "-O", "UTF-8", file.string()};
    sx::RunOptions ro;
    ro.timeout = std::chrono::minutes(5);
    ro.max_output = 256u << 20;
    return sx::run_process(how, ro).ok();
  });
  // Runs before the failure check, so a failed measurement does not leave the page behind.
  fs::remove_all(dir);
  if (ours < 0 || w3m < 0) return 1;
  // The limit is half of w3m's time, not equal speed: 0.10 s against 0.25 s gives 0.40 and "ok",
  // 0.30 s against 0.40 s gives 0.75 and "SLOWER". Missing it still exits with 0.
  double ratio = ours / w3m;
  std::printf("html_to_text, 5 MB page (%zu lines)  ours %7.3f s   w3m -dump %7.3f s   ratio %.2f (target <= 0.50) %s\n",
              lines, ours, w3m, ratio, ratio <= 0.5 ? "ok" : "SLOWER");
  return 0;
}
