/*
 * Turns archives or a folder picked by the user into the recorded engine. Both commands run a
 * dialog as one job and the import as a second, and call engine_recorded only once the second has
 * succeeded. Archives are unpacked into a folder named from the tag and variant in their file
 * name. A picked folder stays where it is: its variant comes from library names and its tag from
 * the server's own answer. Both routes write the record while holding the engine folder lock.
 */
#include "engine/import.hpp"

#include <algorithm>
#include <system_error>

#include "app/app.hpp"
#include "app/settings_store.hpp"
#include "engine/extract.hpp"
#include "engine/install.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

constexpr const char* kServerName = "llama-server";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The file name without its archive endings, each cut as often as it repeats.
std::string archive_stem(const fs::path& archive) {
  if (!archive.has_filename()) return "manual";
  std::string s = path_text(archive.filename());
  // The endings are tried in one pass, in this order, so "x.tgz.zip" loses both and becomes "x".
  for (const char* end : {".zip", ".tar.gz", ".tgz"})
    while (s.ends_with(end)) s.resize(s.size() - std::string_view(end).size());
  return s;
}

// Expects lower-case text. The cuda test comes first, so a name that mentions both cuda and vulkan
// counts as cuda.
std::string archive_variant(const std::string& lower) {
  if (lower.find("cuda") != std::string::npos) {
    if (auto at = lower.find("cuda-"); at != std::string::npos) {
      // Skips the five characters of "cuda-" and takes the digits and dots: "cuda-12.4-x64" gives
      // "cuda-12.4", while "cuda-x64" has none and falls back to "cuda".
      std::size_t i = at + 5, j = i;
      while (j < lower.size() && (is_digit(lower[j]) || lower[j] == '.')) ++j;
      if (j > i) return "cuda-" + lower.substr(i, j - i);
    }
    return "cuda";
  }
  if (lower.find("vulkan") != std::string::npos) return "vulkan";
  if (lower.find("macos-arm64") != std::string::npos) return "metal";
  return "cpu";
}

// Returns the first dash-separated part that is "b" plus digits: "llama-b4567-bin" gives "b4567",
// and "bin" fails on its second letter. At the last part, end is the text's size, so start moves
// past it and the loop stops.
std::string archive_tag(const std::string& lower) {
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find('-', start);
    if (end == std::string::npos) end = lower.size();
    std::string_view part = std::string_view(lower).substr(start, end - start);
    if (part.size() >= 2 && part[0] == 'b' &&
        std::all_of(part.begin() + 1, part.end(), is_digit))
      return std::string(part);
    start = end + 1;
  }
  return "manual";
}

// A blocking job's missing value as the command's failure.
template <class T>
std::string import_failure(const Job<T>& job, const std::stop_token& stop) {
  return job_failure(job, stop, "导入超时");
}

// Flavour rows, first match wins. Release builds for Windows name their
// libraries one way, Linux builds the other; both are recognised.
struct FlavourRow {
  const char* prefix;
  const char* variant;
};
// Order matters: the versioned runtime libraries precede ggml-cuda, so a folder holding both gets
// "cuda-12" or "cuda-13" instead of plain "cuda".
constexpr FlavourRow kFlavours[] = {
    {"cublas64_13", "cuda-13"},      {"cudart64_13", "cuda-13"},
    {"libcublas.so.13", "cuda-13"},  {"libcudart.so.13", "cuda-13"},
    {"cublas64_12", "cuda-12"},      {"cudart64_12", "cuda-12"},
    {"libcublas.so.12", "cuda-12"},  {"libcudart.so.12", "cuda-12"},
    {"ggml-cuda", "cuda"},           {"libggml-cuda.so", "cuda"},
    {"ggml-vulkan", "vulkan"},       {"libggml-vulkan.so", "vulkan"},
};

}  // namespace

ArchiveEngineName archive_engine_name(const fs::path& archive) {
  std::string lower = to_lower_ascii(archive_stem(archive));
  return {archive_tag(lower), archive_variant(lower)};
}

bool cudart_last_key(const fs::path& archive) {
  if (!archive.has_filename()) return false;
  return to_lower_ascii(path_text(archive.filename())).starts_with("cudart");
}

std::optional<std::vector<std::string>> pick_engine_archives(Dialogs& dialogs, std::stop_token stop) {
  auto chosen = dialogs.pick_files("选择从 GitHub 下载的 llama.cpp 发布包（Windows 可多选，含 cudart 包）",
                                   {FileFilter{"llama.cpp 发布包", {"*.zip", "*.gz", "*.tgz"}}}, stop);
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

// The lock is held until return. The first failure ends the loop, but an engine recorded by an
// earlier archive stays recorded.
std::expected<std::optional<EngineInfo>, std::string> import_engine_archives(
    const std::vector<fs::path>& paths) {
  // An online install unpacks into these folders too.
  auto lock = try_lock_engine_folders();
  if (!lock) return std::unexpected(std::string(kEngineBusyText));
  std::optional<EngineInfo> latest;
  for (const auto& p : paths) {
    if (cudart_last_key(p)) {
      // Read afresh from the record, so this finds an engine installed earlier as well as one
      // written by a previous turn of this loop.
      auto cur = read_engine_info();
      if (!cur) return std::unexpected(std::string("请先导入主引擎包"));
      fs::path server(cur->server_path);
      if (!server.has_parent_path()) return std::unexpected(std::string("引擎目录异常"));
      if (auto r = extract_archive(p, server.parent_path()); !r) return std::unexpected(r.error());
      continue;
    }
    auto name = archive_engine_name(p);
    // "b4567" and "cuda-12.4" give the folder "b4567-cuda-12.4". A name that reveals neither gives
    // "manual-cpu", so such archives share one folder.
    fs::path dest = engines_dir() / (name.tag + "-" + name.variant);
    if (auto r = extract_archive(p, dest); !r) return std::unexpected(r.error());
    auto server = find_engine_binary(dest, kServerName);
    if (!server)
      return std::unexpected(
          std::string("这个压缩包里没有 llama-server，请确认下的是 llama.cpp 对应系统的发布包"));
    EngineInfo info{name.tag, name.variant, path_text(*server)};
    if (auto w = write_engine_info(info); !w) return std::unexpected(w.error());
    latest = std::move(info);
  }
  if (latest) return latest;
  return read_engine_info();
}

std::expected<std::optional<EngineInfo>, std::string> import_engine_zip(App& app, std::stop_token stop) {
  auto pick = app.rt.blocking([&dialogs = app.dialogs, stop] { return pick_engine_archives(dialogs, stop); });
  auto chosen = pick.wait(stop);
  if (!chosen) return std::unexpected(import_failure(pick, stop));
  // The outer optional says whether the job delivered a value, the inner one whether the user
  // chose anything.
  if (!*chosen) return std::optional<EngineInfo>{};

  std::vector<fs::path> paths;
  for (auto& c : **chosen) {
    fs::path p(c);
    // Other paths are dropped silently. If none remain, the import returns the engine already
    // recorded.
    if (p.is_absolute() && p.has_filename()) paths.push_back(std::move(p));
  }
  // Runtime archives need a recorded engine to go into, so they move last; stability keeps the
  // picked order otherwise. Picking cudart, A, B runs A, B, cudart: B ends up recorded and the
  // runtime lands beside its server.
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return !cudart_last_key(a) && cudart_last_key(b);
  });

  auto job = app.rt.blocking([paths] { return import_engine_archives(paths); });
  // Unpacking takes seconds; the bound only guards a stuck disk.
  auto r = job.wait(stop, std::chrono::minutes(30));
  if (!r) return std::unexpected(import_failure(job, stop));
  if (!*r) return std::unexpected(r->error());
  engine_recorded(app);
  return std::move(**r);
}

bool has_entry_with_prefix(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error midway ends the scan, and the answer is then false unless a match was already
    // found.
    if (ec) break;
    if (to_lower_ascii(path_text(it->path().filename())).starts_with(prefix)) return true;
  }
  return false;
}

std::string engine_folder_variant(const fs::path& folder) {
  // Rows form the outer loop, so the table's order decides and not the order in which the folder
  // lists its entries.
  for (const auto& row : kFlavours)
    if (has_entry_with_prefix(folder, row.prefix)) return row.variant;
  return "cpu";
}

std::string version_tag(std::string_view text) {
  auto at = text.find("version:");
  if (at == std::string_view::npos) return "local";
  // Newer builds print a version of their own ("0.1.1-dev") and the build
  // number, which is what release tags name, in parentheses after it.
  std::string_view line = text.substr(at, text.find('\n', at) - at);
  // "version: 0.1.1-dev (build 7123)" gives "b7123": seven characters are skipped to reach the
  // number. Only the line with "version:" is searched.
  if (auto b = line.find("(build "); b != std::string_view::npos) {
    std::string_view num = line.substr(b + 7);
    std::size_t n = 0;
    while (n < num.size() && is_digit(num[n])) ++n;
    if (n > 0) return "b" + std::string(num.substr(0, n));
  }
  // The plain form: "version: 4567 (abc)" gives "b4567". The white space skipped next includes
  // line breaks.
  std::string_view rest = text.substr(at + 8);
  while (!rest.empty() && (rest[0] == ' ' || (rest[0] >= '\t' && rest[0] <= '\r'))) rest.remove_prefix(1);
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) return "local";
  return "b" + std::string(rest.substr(0, n));
}

std::optional<std::string> pick_engine_folder(Dialogs& dialogs, std::stop_token stop) {
  return dialogs.pick_folder("选择已有的 llama.cpp 文件夹（里面要有 llama-server）", stop);
}

std::expected<EngineInfo, std::string> import_engine_folder(const fs::path& folder,
                                                            const EngineProbeOptions& opt) {
  auto server = find_engine_binary(folder, kServerName);
  if (!server)
    return std::unexpected(std::string("这个文件夹里没有 llama-server，请选 llama.cpp 解压后的那个文件夹"));
  // The server may lie deeper than the picked folder, and the libraries that tell the variant are
  // looked for beside it.
  fs::path engine_dir = server->has_parent_path() ? server->parent_path() : folder;
  std::string variant = engine_folder_variant(engine_dir);

  // The user's own build may hang on a question it does not know: bounded,
  // and killed with anything it started at the limit.
  ProcessSpec how;
  how.program = server->string();
  if (how.program.find('/') == std::string::npos) how.program = "./" + how.program;
  how.args = {"--version"};
  how.cwd = engine_dir.string();
  RunOptions ro;
  ro.timeout = opt.limit;
  auto run = run_process(how, ro);
  // Both output streams are searched, and the run's outcome is not checked: without "version:" in
  // the text the tag is "local" and the import goes on.
  std::string tag = version_tag(utf8_lossy(run.out) + utf8_lossy(run.err));

  EngineInfo info{tag, variant, path_text(*server)};
  // Another import or an install may be recording its engine right now.
  auto lock = try_lock_engine_folders();
  // When the lock is taken, the probe's result is dropped and nothing is recorded.
  if (!lock) return std::unexpected(std::string(kEngineBusyText));
  if (auto w = write_engine_info(info); !w) return std::unexpected(w.error());
  return info;
}

std::expected<std::optional<EngineInfo>, std::string> import_engine_dir(App& app, std::stop_token stop,
                                                                        const EngineProbeOptions& opt) {
  auto pick = app.rt.blocking([&dialogs = app.dialogs, stop] { return pick_engine_folder(dialogs, stop); });
  auto chosen = pick.wait(stop);
  if (!chosen) return std::unexpected(import_failure(pick, stop));
  // A relative path is treated like a cancelled dialog: an empty result, no error.
  if (!*chosen || !fs::path(**chosen).is_absolute()) return std::optional<EngineInfo>{};

  // The five-minute wait leaves room for the folder search on top of the probe, which is limited
  // to 20 seconds by default.
  auto job = app.rt.blocking([folder = fs::path(**chosen), opt] { return import_engine_folder(folder, opt); });
  auto r = job.wait(stop, std::chrono::minutes(5));
  if (!r) return std::unexpected(import_failure(job, stop));
  if (!*r) return std::unexpected(r->error());
  engine_recorded(app);
  return std::optional<EngineInfo>(std::move(**r));
}

}  // namespace sx
