// Runs one download_files_run call: download_child URL DEST SIZE [CONNECTIONS].
// Prints each progress status and the outcome, one per line.
#include <cstdio>
#include <string>

#include "download/downloader.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: download_child URL DEST SIZE [CONNECTIONS]\n");
    return 2;
  }
  sx::DownloadFile f{argv[1], argv[2], std::stoull(argv[3])};
  sx::DownloadRoute route;
  route.label = "child";
  if (argc == 5) route.connections = static_cast<unsigned>(std::stoul(argv[4]));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  sx::ProgressSink sink = [](sx::DownloadProgress p) {
    std::printf("%s %llu\n", p.status.c_str(), static_cast<unsigned long long>(p.done));
    std::fflush(stdout);
  };
  auto r = sx::download_files_run(sink, "child", {f}, route, cancel);
  if (r) {
    std::printf("result ok\n");
    return 0;
  }
  std::printf("result %d %s\n", static_cast<int>(r.error().kind), r.error().message.c_str());
  return 1;
}
