/*
 * Decides where the program keeps its data: beside the executable when a marker there asks for
 * portable mode and the folder can be written, else under the user's XDG data folder. The public
 * functions gather the environment and hand it to the paths_detail functions, which work from
 * their arguments and the file system alone. The portable choice is kept after the first call,
 * while the data folder is worked out and created again on each. A folder that cannot be created
 * is not reported; its path is returned anyway.
 */
#include "util/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // The record's strings lie in buf, so the folder must be copied into the returned string before
  // this function ends.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir &&
      *res->pw_dir)
    return res->pw_dir;
  return {};
}

namespace paths_detail {

namespace {
bool exists_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links: a dangling link does not count
}
}  // namespace

std::optional<fs::path> detect_portable_at(const fs::path& exe) {
  if (exe.empty() || !exe.has_parent_path()) return std::nullopt;
  fs::path e = exe.parent_path();
  std::error_code ec;
  // The data folder itself counts as a marker, so once it exists portable mode no longer needs
  // either of the others.
  bool wanted = fs::is_regular_file(e / "portable.txt", ec) || exists_follow(e / "portable") ||
                fs::is_directory(e / "SarvenixData", ec);
  if (!wanted) return std::nullopt;
  fs::path d = e / "SarvenixData";
  fs::create_directories(d, ec);
  if (!fs::is_directory(d, ec)) return std::nullopt;
  fs::path probe = d / ".write-test";
  {
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    if (!f) return std::nullopt;
    f << "ok";
    // Pushes the buffered bytes out now, so that a write error shows in the check below and not
    // unseen in the destructor.
    f.flush();
    if (!f) return std::nullopt;
  }
  fs::remove(probe, ec);
  return e;
}

fs::path data_dir_with(const DataDirInputs& in) {
  std::error_code ec;
  if (in.portable) {
    fs::path d = *in.portable / "SarvenixData";
    fs::create_directories(d, ec);
    return d;
  }
  fs::path base;
  // A relative XDG_DATA_HOME such as "data" is ignored and the home folder is used.
  if (!in.xdg_data_home.empty() && in.xdg_data_home.front() == '/') base = in.xdg_data_home;
  else if (!in.home.empty()) base = fs::path(in.home) / ".local/share";
  else base = ".";
  fs::path n = base / "Sarvenix";
  // The link itself is examined, so even a dangling link under the new name prevents the rename.
  // The rename must come before create_directories, which would otherwise take the name first.
  auto st = fs::symlink_status(n, ec);
  if (ec || !fs::exists(st)) {
    fs::path o = base / "Kestrovane";
    std::error_code ec2;
    if (fs::is_directory(o, ec2)) fs::rename(o, n, ec2);  // one rename, no copy
  }
  fs::create_directories(n, ec);
  return n;
}

std::string relocate_with(const std::optional<fs::path>& base, const std::string& p) {
  if (!base) return p;
  if (p.empty()) return p;
  if (exists_follow(fs::path(p))) return p;
  std::string q = p;
  for (auto& c : q)
    if (c == '\\') c = '/';
  // With base /b, "/old/SarvenixData/models/x" becomes "/b/SarvenixData/models/x" if that exists;
  // otherwise the next step gives "/b/models/x" without checking.
  if (auto i = q.find("/SarvenixData/"); i != std::string::npos) {
    fs::path c = *base / q.substr(i + 1);
    if (exists_follow(c)) return path_text(c);
  }
  if (auto i = q.find("/models/"); i != std::string::npos)
    return path_text(*base / q.substr(i + 1));
  if (q.ends_with("/models")) return path_text(*base / "models");
  return p;
}

}  // namespace paths_detail

std::optional<fs::path> detect_portable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return paths_detail::detect_portable_at(exe);
}

const std::optional<fs::path>& portable_base() {
  static const std::optional<fs::path> base = detect_portable();
  return base;
}

fs::path data_dir() {
  const char* x = std::getenv("XDG_DATA_HOME");
  return paths_detail::data_dir_with({portable_base(), x ? x : "", home_dir()});
}

fs::path engines_dir() {
  fs::path d = data_dir() / "engines";
  std::error_code ec;
  fs::create_directories(d, ec);
  return d;
}

std::optional<fs::path> webview_data_dir() {
  if (!portable_base()) return std::nullopt;
  return data_dir() / "webview";
}

std::string relocate_data_path(const std::string& p) {
  return paths_detail::relocate_with(portable_base(), p);
}

namespace {
std::optional<fs::path> xdg_home(const char* var, const char* under_home) {
  const char* x = std::getenv(var);
  // An empty or relative value counts as unset.
  if (x && *x == '/') return fs::path(x);
  std::string home = home_dir();
  if (home.empty()) return std::nullopt;
  return fs::path(home) / under_home;
}
}  // namespace

std::optional<fs::path> xdg_config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> xdg_cache_home() { return xdg_home("XDG_CACHE_HOME", ".cache"); }

}  // namespace sx
