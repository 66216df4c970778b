/*
 * Rewrites the engine's argument lists and answers questions about an engine binary from its help
 * text. The rewriting functions change nothing in place: each builds a new list, reading an option
 * and its value as two neighbouring elements. The help questions go through one cache entry,
 * identified by the binary's stamp: memory first, then the cache's file, and only then a run of
 * the engine. The cache's mutex guards the entry and the file path but is released for disk reads,
 * writes and engine runs, so two callers may ask the same engine at once.
 */
#include "server/launch_args.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "util/atomic_file.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Without a '=' the find gives npos and the whole element is the key; "--fit=on" gives "--fit".
// The result points into the argument's own string and must not outlive it.
std::string_view key_of(std::string_view e) { return e.substr(0, e.find('=')); }

// The stated size must match the list: spare places would hold empty views, and an empty argument
// would then count as a placement option.
constexpr std::array<std::string_view, 19> kPlacement = {
    "-c", "-ot", "-ts", "-sm", "-mg", "-ngl", "-fit", "-cmoe", "--fit", "-ncmoe", "--cpu-moe",
    "--ctx-size", "--main-gpu", "--n-cpu-moe", "--gpu-layers", "--split-mode", "--n-gpu-layers",
    "--tensor-split", "--override-tensor"};

// Options in one group override one another. Opposites share a group too, so a user's --no-mmap
// removes a planned --mmap.
const std::vector<std::vector<std::string_view>>& alias_groups() {
  static const std::vector<std::vector<std::string_view>> g = {
      {"-ngl", "--n-gpu-layers", "--gpu-layers"}, {"-c", "--ctx-size"}, {"-np", "--parallel"},
      {"-b", "--batch-size"}, {"-ub", "--ubatch-size"}, {"-t", "--threads"},
      {"-tb", "--threads-batch"}, {"-ctk", "--cache-type-k"}, {"-ctv", "--cache-type-v"},
      {"-fa", "--flash-attn"}, {"--mmap", "--no-mmap", "--load-mode"}, {"--n-cpu-moe", "-ncmoe"},
      {"--cpu-moe", "-cmoe"}, {"--jinja", "--no-jinja"}, {"-fit", "--fit"}, {"-dev", "--device"},
      {"-sm", "--split-mode"}, {"-ts", "--tensor-split"}, {"-mg", "--main-gpu"}};
  return g;
}

bool same_option(std::string_view a, std::string_view b) {
  if (a == b) return true;
  for (auto& grp : alias_groups()) {
    bool ha = std::find(grp.begin(), grp.end(), a) != grp.end();
    bool hb = std::find(grp.begin(), grp.end(), b) != grp.end();
    if (ha && hb) return true;
  }
  return false;
}

// A floating-point number as a number reader takes it: sign, digits with an
// optional point and exponent, or inf / infinity / nan.
bool parses_as_float(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::string low = to_lower_ascii(s);
  if (low == "inf" || low == "infinity" || low == "nan") return true;
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Keeps negative values apart from options: "-1" and "-0.5" are values, "-ngl" is an option.
// Without the number test the -1 in "-ngl -1" would be taken for an option of its own.
bool merge_is_option(std::string_view e) {
  return !e.empty() && e[0] == '-' && !parses_as_float(e);
}

}  // namespace

// The level works by thresholds: 0 returns the list as it is, 1 and up drops the long cache-type
// options, 2 and up also turns flash attention off, 5 and up also fixes the batch sizes.
ArgList apply_safe_level_args(const ArgList& in, std::uint8_t level) {
  if (level == 0) return in;
  ArgList out;
  for (size_t i = 0; i < in.size();) {
    const std::string& e = in[i];
    if (e == "--cache-type-k" || e == "--cache-type-v") {
      // Steps over the option and its value; when the option is last, i passes the end and the
      // loop's test stops there.
      i += 2;
      continue;
    }
    if (level >= 2 && (e == "-fa" || e == "--flash-attn")) {
      out.push_back("-fa");
      out.push_back("off");
      i += 2;
      continue;
    }
    if (level >= 5 && is_one_of(e, {"-b", "--batch-size", "-ub", "--ubatch-size"})) {
      i += 2;
      continue;
    }
    out.push_back(e);
    ++i;
  }
  if (level >= 5) out.insert(out.end(), {"-b", "256", "-ub", "256"});
  return out;
}

ArgList apply_perf_settings_args(const ArgList& in, const std::string& perf_fa,
                                 const std::string& perf_kv) {
  ArgList out;
  for (size_t i = 0; i < in.size();) {
    const std::string& e = in[i];
    bool has_value = i + 1 < in.size();
    if (has_value && (e == "-fa" || e == "--flash-attn")) {
      out.push_back(e);
      out.push_back(perf_fa == "off" ? "off" : in[i + 1]);
      i += 2;
    } else if (has_value && (e == "--cache-type-k" || e == "--cache-type-v")) {
      // Without flash attention the engine cannot quantise the V cache.
      bool drop = perf_kv == "f16" || (perf_fa == "off" && e == "--cache-type-v");
      // With perf_fa "off" and perf_kv "q4_0", "--cache-type-k q8_0 --cache-type-v q8_0" becomes
      // "--cache-type-k q4_0". Values of perf_kv other than "f16" and "q4_0" leave the planned
      // type.
      if (!drop) {
        out.push_back(e);
        out.push_back(perf_kv == "q4_0" ? "q4_0" : in[i + 1]);
      }
      i += 2;
    } else {
      out.push_back(e);
      ++i;
    }
  }
  return out;
}

bool has_placement_flags(const ArgList& args) {
  return std::ranges::any_of(args, [](const std::string& e) {
    auto k = key_of(e);
    return std::find(kPlacement.begin(), kPlacement.end(), k) != kPlacement.end();
  });
}

bool has_spec_flags(const ArgList& args) {
  return std::ranges::any_of(args, [](const std::string& e) {
    auto k = key_of(e);
    return k.starts_with("--spec") || k.starts_with("--draft") || k.starts_with("--model-draft") ||
           k.starts_with("--lookup") || is_one_of(k, {"-md", "-lcs", "-lcd"});
  });
}

// An option of the plan goes, with its value, when the user gives the same one in a known
// spelling: plan "-ngl 99 -c 4096" with custom "--gpu-layers 20" gives "-c 4096 --gpu-layers 20".
ArgList merge_custom_args(const ArgList& plan, const ArgList& custom) {
  std::vector<std::string_view> keys;
  for (auto& c : custom)
    if (merge_is_option(c)) keys.push_back(key_of(c));
  bool placement = has_placement_flags(custom);
  ArgList out;
  for (size_t i = 0; i < plan.size();) {
    const std::string& e = plan[i];
    if (!merge_is_option(e)) {
      out.push_back(e);
      ++i;
      continue;
    }
    // A unit is one element when it carries its value after '=', is last, or is followed by
    // another option; otherwise the next element is its value and must go or stay with it.
    bool alone = e.find('=') != std::string::npos || i + 1 >= plan.size() ||
                 merge_is_option(plan[i + 1]);
    size_t unit = alone ? 1 : 2;
    // A placement option from the user also removes the planned options that begin with "--fit": a
    // custom "-c 8192" takes out "--fit on", though the two share no alias group.
    auto k = key_of(e);
    bool drop = std::ranges::any_of(keys, [&](std::string_view ck) { return same_option(k, ck); }) ||
                (placement && k.size() >= 5 && e.starts_with("--fit"));
    if (!drop) out.insert(out.end(), plan.begin() + static_cast<std::ptrdiff_t>(i),
                          plan.begin() + static_cast<std::ptrdiff_t>(i + unit));
    i += unit;
  }
  out.insert(out.end(), custom.begin(), custom.end());
  return out;
}

// ---- The engine help-text cache ---------------------------------------------

namespace {

namespace fs = std::filesystem;

HelpCache& help_cache() {
  static HelpCache c;
  return c;
}

const std::string& boot_id() {
  static const std::string id = [] {
    auto t = read_file("/proc/sys/kernel/random/boot_id");
    return t ? trim_ascii(*t) : std::string();
  }();
  return id;
}

std::optional<EngineFacts> read_kept(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto text_of = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto num = [&](const char* k) -> const nlohmann::json* {
    auto it = j.find(k);
    return it != j.end() && it->is_number_integer() ? &*it : nullptr;
  };
  auto path = text_of("path");
  auto size = num("size"), mtime = num("mtime_ns"), inode = num("inode");
  if (!path || !size || !mtime || !inode) return std::nullopt;
  EngineFacts f;
  f.stamp = {*path, size->get<std::uint64_t>(), mtime->get<std::int64_t>(), inode->get<std::uint64_t>()};
  f.help = text_of("help");
  f.help_complete = f.help.has_value();
  f.devices = text_of("devices");
  f.devices_boot = text_of("devices_boot").value_or("");
  return f;
}

void write_kept(const fs::path& file, const EngineFacts& f) {
  nlohmann::ordered_json j;
  j["path"] = f.stamp.path;
  j["size"] = f.stamp.size;
  j["mtime_ns"] = f.stamp.mtime_ns;
  j["inode"] = f.stamp.inode;
  if (f.help && f.help_complete) j["help"] = *f.help;
  if (f.devices) {
    j["devices"] = *f.devices;
    j["devices_boot"] = f.devices_boot;
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  WriteOptions wo;
  wo.sync = false;  // a copy lost in a crash costs one more read, nothing else
  (void)write_file_atomic(file, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), wo);
}

// The cache's facts of this very binary: from memory, else from its file
// (which then become the ones in memory).
std::optional<EngineFacts> facts_for(HelpCache& cache, const EngineStamp& st) {
  fs::path file;
  {
    std::lock_guard lk(cache.mu);
    if (cache.entry && cache.entry->stamp == st) return cache.entry;
    file = cache.file;
  }
  if (file.empty()) return std::nullopt;
  auto kept = read_kept(file);
  if (!kept || !(kept->stamp == st)) return std::nullopt;
  std::lock_guard lk(cache.mu);
  // Another thread may have filled the entry during the disk read, perhaps with newer facts, so
  // the file's copy replaces only an entry of another binary.
  if (!cache.entry || !(cache.entry->stamp == st)) cache.entry = std::move(kept);
  return cache.entry;
}

// Changes the facts of this binary (fresh ones when the cache held another)
// and, when `keep` is set, stores them in the file.
template <class F>
void update_facts(HelpCache& cache, const EngineStamp& st, F change, bool keep) {
  EngineFacts copy;
  fs::path file;
  {
    std::lock_guard lk(cache.mu);
    // The cache holds one binary at a time, and a new stamp discards help and devices together.
    // The file is not read here: what it holds of this binary survives the write below only if
    // facts_for loaded it before.
    if (!cache.entry || !(cache.entry->stamp == st)) cache.entry = EngineFacts{st, {}, false, {}, {}};
    // Runs with the mutex held, so change must not lock the cache itself.
    change(*cache.entry);
    copy = *cache.entry;
    file = cache.file;
  }
  if (keep && !file.empty()) write_kept(file, copy);
}

}  // namespace

EngineStamp engine_stamp(const std::string& engine_path) {
  EngineStamp s;
  s.path = engine_path;
  struct stat st {};
  if (::stat(engine_path.c_str(), &st) == 0) {
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.inode = static_cast<std::uint64_t>(st.st_ino);
  }
  return s;
}

std::string cached_help_text(HelpCache& cache, const std::string& engine_path, std::string_view joiner,
                             std::chrono::milliseconds limit, std::stop_token stop) {
  // Taken before the run: if the binary is replaced meanwhile, the answer is stored under the old
  // stamp and the next call misses it.
  const EngineStamp stamp = engine_stamp(engine_path);
  if (auto f = facts_for(cache, stamp); f && f->help) return *f->help;
  ProcessSpec how;
  how.program = engine_path;
  how.args = {"--help"};
  auto parent = std::filesystem::path(engine_path).parent_path();
  how.cwd = parent.empty() ? std::string(".") : parent.string();
  RunOptions opt;
  opt.timeout = limit;
  RunResult r = run_process(how, opt, stop);
  // A help that hung says nothing about the engine; ask again next time.
  if (r.timed_out || r.cancelled) return {};
  // The joiner is present even when both streams are empty, so the test for completeness looks at
  // the streams, not at this text.
  std::string help = r.started ? utf8_lossy(r.out) + std::string(joiner) + utf8_lossy(r.err) : std::string();
  // Only an engine that answered well is taken at its word for later runs:
  // one that could not load its libraries today may well tomorrow.
  const bool complete = r.ok() && !(r.out.empty() && r.err.empty());
  update_facts(
      cache, stamp,
      [&](EngineFacts& f) {
        f.help = help;
        f.help_complete = complete;
      },
      complete);
  return help;
}

void keep_engine_help_in(const std::filesystem::path& file) {
  std::lock_guard lk(help_cache().mu);
  help_cache().file = file;
}

std::optional<std::string> kept_device_listing(const std::string& engine_path) {
  auto f = facts_for(help_cache(), engine_stamp(engine_path));
  // An unreadable boot id is refused first: two empty ids would compare equal and let a listing
  // outlive a restart.
  if (!f || !f->devices || boot_id().empty() || f->devices_boot != boot_id()) return std::nullopt;
  return f->devices;
}

void keep_device_listing(const std::string& engine_path, const std::string& listing) {
  update_facts(
      help_cache(), engine_stamp(engine_path),
      [&](EngineFacts& f) {
        f.devices = listing;
        f.devices_boot = boot_id();
      },
      true);
}

std::string llama_help_text(const std::string& engine_path, std::chrono::milliseconds limit,
                            std::stop_token stop) {
  // The line break keeps the last word of standard output from joining the first of standard
  // error, which would hide a flag from help_lists_flag.
  return cached_help_text(help_cache(), engine_path, "\n", limit, stop);
}

bool help_lists_flag(std::string_view h, std::string_view f) {
  // An empty flag would be found at the same place for ever, as the search moves on by the flag's
  // length.
  if (f.empty()) return false;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  size_t from = 0;
  for (;;) {
    size_t p = h.find(f, from);
    if (p == std::string_view::npos) return false;
    size_t end = p + f.size();
    // For "--fit", the text "--fit-target" fails on the '-' after it and the search goes on;
    // "-fit, --fit [on|off]" passes on its second word. The character before must be one of the
    // few listed, the one after may be anything that is no word character.
    bool before = p == 0 || h[p - 1] == '\t' || h[p - 1] == '\n' || h[p - 1] == ' ' || h[p - 1] == ',';
    bool after = end == h.size() || !word(h[end]);
    if (before && after) return true;
    from = end;
  }
}

bool fit_support_probe(const std::string& engine_path, std::stop_token stop) {
  // A help read that timed out, was stopped or never started gives empty text and so false.
  return help_lists_flag(llama_help_text(engine_path, kHelpReadLimit, stop), "--fit");
}

SpecFlags spec_flags_probe(const std::string& engine_path, bool wanted, bool heads, bool backend,
                           std::stop_token stop) {
  std::string h = llama_help_text(engine_path, kHelpReadLimit, stop);
  SpecFlags r;
  // Help without --port, the empty text included, yields no flags at all.
  if (h.find("--port") == std::string::npos) return r;
  if (help_lists_flag(h, "--cache-reuse")) r.args.insert(r.args.end(), {"--cache-reuse", "256"});
  if (wanted && help_lists_flag(h, "--spec-type")) {
    // Needs all three: otherwise the choice falls to ngram-mod, and if the help lacks that too,
    // kind stays empty while args may still hold the cache-reuse pair.
    if (heads && backend && h.find("draft-mtp") != std::string::npos) {
      r.args.insert(r.args.end(), {"--spec-type", "draft-mtp"});
      if (help_lists_flag(h, "--spec-draft-n-max")) r.args.insert(r.args.end(), {"--spec-draft-n-max", "3"});
      r.kind = "mtp";
    } else if (h.find("ngram-mod") != std::string::npos) {
      r.args.insert(r.args.end(), {"--spec-type", "ngram-mod"});
      for (auto [flag, val] : {std::pair{"--spec-ngram-mod-n-match", "24"},
                               std::pair{"--spec-ngram-mod-n-min", "48"},
                               std::pair{"--spec-ngram-mod-n-max", "64"}})
        if (help_lists_flag(h, flag)) r.args.insert(r.args.end(), {flag, val});
      r.kind = "ngram";
    }
  }
  return r;
}

// ---- The user's own arguments -----------------------------------------------

SplitArgs split_custom_args(std::string_view text) {
  std::vector<std::string> tokens;
  std::string cur;
  // Remembers that the token had quotes, so "" gives an empty argument instead of nothing.
  bool quoted = false;
  char32_t quote = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    // Goes by code points, so wide spaces beyond ASCII also part arguments; the bytes are copied
    // unchanged.
    size_t n = utf8_next(text, i, &cp);
    std::string_view piece = text.substr(i, n);
    i += n;
    if (quote) {
      // Only the quote that opened closes: "it's" in double quotes keeps its apostrophe. A
      // backslash has no special meaning.
      if (cp == quote) quote = 0;
      else cur += piece;
    } else if (is_unicode_white_space(cp)) {
      if (!cur.empty() || quoted) tokens.push_back(cur);
      cur.clear();
      quoted = false;
    } else if (cp == '\'' || cp == '"') {
      quote = cp;
      quoted = true;
    } else {
      cur += piece;
    }
  }
  if (!cur.empty() || quoted) tokens.push_back(cur);

  static constexpr std::array<std::string_view, 8> kManaged = {
      "-m", "--model", "-mu", "--model-url", "-hf", "--hf-repo", "--host", "--port"};
  SplitArgs r;
  for (size_t i = 0; i < tokens.size();) {
    const std::string& t = tokens[i];
    auto k = key_of(t);
    if (std::find(kManaged.begin(), kManaged.end(), k) != kManaged.end()) {
      r.dropped.push_back(t);
      // "-m a.gguf -c 4096" loses both "-m" and its file, while "--host --jinja" loses only
      // "--host". The dropped list gets the option without its separate value.
      bool takes_next = t.find('=') == std::string::npos && i + 1 < tokens.size() &&
                        (tokens[i + 1].empty() || tokens[i + 1][0] != '-');
      i += takes_next ? 2 : 1;
      continue;
    }
    std::string low = to_lower_ascii(t);
    if (low == "llama-server" || low.ends_with("llama-server.exe")) {
      ++i;
      continue;
    }
    r.args.push_back(t);
    ++i;
  }
  return r;
}

}  // namespace sx
