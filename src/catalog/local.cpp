/*
 * Finds the model files on disk and turns each into a LocalModel with its name, best context, fit
 * plan and projector. list_local_models drives the whole path: scan_models_dir collects candidates
 * by name, worker threads run evaluate_model_file on them, and the speeds are corrected once the
 * threads have joined. The evaluation reads the header, looks for a catalog entry and feeds both
 * to the fit estimate. Catalog lookups rest on a folder naming rule: a repo "a/b" lives in a
 * folder "a__b", and several functions here convert between the two.
 */
#include "catalog/local.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "catalog/names.hpp"
#include "gguf/diagnose.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

namespace {

// Must stay in descending order: best_context takes the first step that fits, so the order is what
// makes it the largest.
constexpr std::uint32_t kCtxLadder[] = {32768, 16384, 8192};
constexpr double kSpeedCap = 400.0;

// The search resumes after the inserted text, so a replacement is not itself replaced. `from` must
// not be empty, since it would match at each position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// The text of the folder that holds `path`, or nothing.
std::optional<std::string> folder_name(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare "x.gguf" has an empty parent, and the parent of "/x.gguf" is the root, which has no
  // name; both give nothing.
  if (parent.empty() || !parent.has_filename()) return std::nullopt;
  return path_text(parent.filename());
}

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// FIFOs, sockets and devices are never model files, and opening a FIFO would
// wait for a writer forever.
bool special_file(const struct stat& st) {
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

// Picks the largest context that costs no tier compared with 4096. `declared` is what the model
// was trained for, 0 when unknown: 8192 rules out the two larger steps, 131072 rules out none, and
// 6000 rules out all three and ends at 4096.
std::uint32_t best_context(const Hardware& hw, const FitInput& in, std::uint32_t declared) {
  // When even 4096 ranks 0, each step passes the comparison, so the largest step within the
  // declared length is taken.
  const int base = tier_rank(estimate_fit(hw, in, 4096).tier);
  for (std::uint32_t ctx : kCtxLadder) {
    if (declared != 0 && declared < ctx) continue;
    const bool fits = tier_rank(estimate_fit(hw, in, ctx).tier) >= base;
    if (fits) return ctx;
    if (ctx == 8192) break;
  }
  // A model trained for less than the smallest step gets what it declares:
  // the engine serves no more than that, and a larger figure would only
  // promise room a long prompt then fails to find.
  return declared != 0 && declared < 4096 ? declared : 4096;
}

// Sources are tried in order: the catalog, the folder text after the first "__", the file's base
// name, the header's name, the bare stem. A base name without a digit gives way to the header's
// name when there is one.
std::string display_name(const fs::path& path, const GgufInfo& info,
                         const std::optional<CatalogModel>& cat) {
  if (cat) return cat->name;
  if (auto folder = folder_name(path)) {
    if (auto at = folder->find("__"); at != std::string::npos) {
      std::string rest = strip_gguf_suffix(std::string_view(*folder).substr(at + 2));
      if (!rest.empty()) return rest;
    }
  }
  const std::string stem = path_text(path.stem());
  if (std::string base = model_base_name(stem); has_digit(base)) return base;
  if (!info.name.empty()) return info.name;
  return stem;
}

}  // namespace

int tier_rank(const std::string& tier) {
  if (tier == "fast") return 3;
  if (tier == "ok") return 2;
  if (tier == "slow") return 1;
  return 0;
}

// Walks with an explicit stack of folders and their depth, so the order is that of the directory
// reads, not sorted. A file in both the folder and `imported` appears once, flagged as imported.
std::vector<ScanEntry> scan_models_dir(const Settings& s) {
  const fs::path root = s.models_dir;
  const fs::path skip = root / "image";
  std::vector<fs::path> imported(s.imported.begin(), s.imported.end());
  auto is_imported = [&](const fs::path& p) {
    return std::any_of(imported.begin(), imported.end(), [&](const fs::path& i) { return same_path(i, p); });
  };

  std::vector<ScanEntry> out;
  // Folders already entered, by device and inode: a link back to an ancestor
  // is not walked again, so a link cycle ends and no file is listed twice.
  std::set<std::pair<dev_t, ino_t>> entered;
  struct stat rst {};
  if (::stat(root.c_str(), &rst) == 0) entered.emplace(rst.st_dev, rst.st_ino);
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened is passed over and the walk goes on. With no models folder at
    // all, the imported files are still returned.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path full = it->path();
      if (same_path(full, skip)) continue;
      struct stat st {};
      const bool meta = ::stat(full.c_str(), &st) == 0;
      // The root has depth 0, so root/a/b/x.gguf is found, while a folder root/a/b/c is not
      // entered.
      if (meta && S_ISDIR(st.st_mode) && depth <= 1) {
        if (entered.emplace(st.st_dev, st.st_ino).second) stack.emplace_back(full, depth + 1);
        continue;
      }
      if (meta && special_file(st)) continue;
      // The name alone decides here; the content is first looked at in evaluate_model_file.
      if (is_model_file_name(full)) out.push_back({full, is_imported(full)});
      if (ec) break;
    }
  }
  for (const fs::path& p : imported) {
    struct stat st {};
    // An imported file that is gone is left out of the result but stays in the settings, so it
    // shows up again once its disk is back.
    if (::stat(p.c_str(), &st) != 0 || special_file(st)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const ScanEntry& e) { return same_path(e.path, p); }))
      continue;
    out.push_back({p, true});
  }
  return out;
}

// Compares only the folder directly around the file, so a file in a subfolder of "a__b" gets no
// match.
std::optional<CatalogModel> catalog_match(const fs::path& path) {
  auto folder = folder_name(path);
  if (!folder) return std::nullopt;
  for (auto& m : catalog_models())
    if (replace_all(m.repo, "/", "__") == *folder) return m;
  return std::nullopt;
}

FitInput local_fit_input(const GgufInfo& info, const std::optional<CatalogModel>& cat) {
  FitInput in;
  in.bytes = info.total_bytes;
  in.params_b = cat ? cat->params_b : 0.0;
  in.active_b = cat ? cat->active_b : 0.0;
  // The header wins over the catalog, and 40 stands in when neither knows the layer count.
  in.layers = info.block_count != 0 ? info.block_count : cat ? cat->layers : 40;
  // Rounds up: 30 blocks with an interval of 4 give (30 + 3) / 4 = 8 layers. An interval of 0 or 1
  // takes the other branch.
  if (info.block_count != 0 && info.full_attention_interval >= 2)
    in.kv_layers = (info.block_count + info.full_attention_interval - 1) / info.full_attention_interval;
  else
    in.kv_layers = cat ? cat->kv_layers : 0;
  // With no separate KV count, each attention head is taken to have its own, so the plain head
  // count is used.
  in.kv_heads = info.head_count_kv != 0 ? info.head_count_kv : info.head_count != 0 ? info.head_count : 8;
  if (info.key_length != 0) in.head_dim = info.key_length;
  else if (info.head_count != 0) in.head_dim = info.embedding_length / info.head_count;
  else in.head_dim = 128;
  in.experts = info.expert_count;
  in.experts_used = info.expert_used_count;
  return in;
}

std::expected<LocalModel, std::string> evaluate_model_file(const Hardware& hw, const fs::path& path,
                                                           bool imported) {
  auto info = read_gguf_header(path);
  if (!info) return std::unexpected(info.error());
  // The engine would refuse it only once started, and with a text that
  // blames the download.
  if (auto why = no_weights_text(path, *info))
    return std::unexpected(*why);
  auto cat = catalog_match(path);
  const FitInput in = local_fit_input(*info, cat);
  LocalModel m;
  m.best_ctx = best_context(hw, in, info->context_length);
  m.plan = estimate_fit(hw, in, m.best_ctx);
  m.path = path_text(path);
  m.name = display_name(path, *info, cat);
  m.mmproj = find_mmproj(path, info->embedding_length);
  m.imported = imported;
  // Moved last, because the name, the projector search and the context choice above still read
  // `info`.
  m.info = std::move(*info);
  return m;
}

std::optional<std::string> find_installed_path(const fs::path& models_dir, const std::string& repo) {
  const fs::path folder = models_dir / replace_all(repo, "/", "__");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (is_model_file_name(it->path())) kept.push_back(it->path());
    if (ec) break;
  }
  if (kept.empty()) return std::nullopt;
  // Directory order is arbitrary, so the smallest path makes the answer repeatable; with
  // zero-padded part numbers it is also the first part of a split set.
  return path_text(*std::min_element(kept.begin(), kept.end()));
}

std::optional<std::string> repo_from_model_folder(const fs::path& path) {
  auto folder = folder_name(path);
  if (!folder) return std::nullopt;
  auto at = folder->find("__");
  if (at == std::string::npos) return std::nullopt;
  std::string owner = folder->substr(0, at), rest = folder->substr(at + 2);
  // Exactly one separator is accepted: "a__b" gives "a/b", but "a__b__c" could be split in two
  // ways and gives nothing.
  if (owner.empty() || rest.empty() || rest.find("__") != std::string::npos) return std::nullopt;
  return owner + "/" + rest;
}

double calibrated_tps(double est_tps, std::optional<std::string_view> path) {
  auto f = speed_calibration(path);
  if (!f) return est_tps;
  // An estimate of 300 with a factor of 1.5 would be 450 and is cut to 400. Without a factor the
  // estimate is returned above, uncapped.
  return std::fmin(est_tps * *f, kSpeedCap);
}

std::vector<LocalModel> list_local_models(const Hardware& hw, const Settings& s, unsigned threads) {
  const std::vector<ScanEntry> entries = scan_models_dir(s);
  std::vector<std::optional<LocalModel>> done(entries.size());
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  threads = std::min<unsigned>(threads, static_cast<unsigned>(entries.size()));
  // Each header read waits on the disk; several at once keep it busy. The
  // results keep the scan order whatever order they finish in.
  std::atomic<std::size_t> next{0};
  std::mutex err_mu;
  std::exception_ptr err;  // the first failure of a helper thread, raised here
  auto work = [&] {
    try {
      // fetch_add gives each index to one thread only, so the slots of `done` are written without
      // a lock.
      for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
        auto m = evaluate_model_file(hw, entries[i].path, entries[i].imported);
        if (m) done[i] = std::move(*m);
      }
    } catch (...) {
      // Pushes the counter to the end so the other threads stop after their current file. The
      // exception must be caught here, since one leaving a thread's function would end the
      // program.
      next = entries.size();
      std::lock_guard lk(err_mu);
      if (!err) err = std::current_exception();
    }
  };
  {
    // The jthreads join when this block closes, so `err` and `done` can be read below without
    // locking. The calling thread works too, which is why the loop starts at 1; with no entries it
    // starts no helper.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  if (err) std::rethrow_exception(err);
  std::vector<LocalModel> out;
  out.reserve(entries.size());
  for (auto& m : done) {
    // A file whose evaluation failed left its slot empty and is dropped without an error, so one
    // bad file does not hide the others.
    if (!m) continue;
    m->plan.est_tps = calibrated_tps(m->plan.est_tps, m->path);
    out.push_back(std::move(*m));
  }
  return out;
}

nlohmann::ordered_json local_model_json(const LocalModel& m) {
  nlohmann::ordered_json j;
  j["path"] = m.path;
  j["name"] = m.name;
  j["info"] = gguf_info_json(m.info);
  j["plan"] = plan_json(m.plan);
  j["best_ctx"] = m.best_ctx;
  // Without a projector the key is still written, as null, so the object has the same keys for
  // each model.
  j["mmproj"] = m.mmproj ? nlohmann::ordered_json(*m.mmproj) : nlohmann::ordered_json(nullptr);
  j["imported"] = m.imported;
  return j;
}

}  // namespace sx
