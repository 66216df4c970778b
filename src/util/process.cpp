// The environment children get, programs looked up in PATH, and the names
// of signals; the rest of the process module lives in process_*.cpp,
// child_process.cpp and mount_watch.cpp.
#include "util/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "util/process_internal.hpp"

extern char** environ;

namespace sx {
namespace {

// Set before any thread starts, only read afterwards.
bool g_language_told = false;
// Has a meaning only once g_language_told is true: empty then says that children get no LANGUAGE
// at all.
std::optional<std::string> g_inherited_language;

}  // namespace

void set_inherited_language(std::optional<std::string> value) {
  g_inherited_language = std::move(value);
  g_language_told = true;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    if (kv.find('=') == std::string_view::npos) continue;
    // Our own LANGUAGE is dropped here and the told one appended after the loop, so children never
    // see two.
    if (g_language_told && kv.starts_with("LANGUAGE=")) continue;
    out.emplace_back(kv);
  }
  if (g_language_told && g_inherited_language) out.push_back("LANGUAGE=" + *g_inherited_language);
  return out;
}

namespace process_detail {

// The order decides conflicts: env_unset can remove the PATH just set from path_env, and a name in
// both env_unset and env_set ends up set. The map leaves one entry for each name.
std::vector<std::string> make_env(const ProcessSpec& how) {
  std::map<std::string, std::string> env;
  for (auto& kv : inherited_environment()) {
    // Entries without "=" were already skipped, so eq is valid; splitting at the first one keeps
    // any later "=" in the value.
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (how.path_env) env["PATH"] = *how.path_env;
  for (auto& k : how.env_unset) env.erase(k);
  for (auto& [k, v] : how.env_set) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace process_detail

std::string signal_name(int sig) {
  // Gives the name without its prefix ("KILL" for SIGKILL), or null for a number it has no name
  // for.
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "信号 " + std::to_string(sig);
}

std::string find_in_path(const std::string& program, const std::string& path) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  size_t start = 0;
  // The bound includes path.size() so that an empty last entry counts: "/bin:" yields "/bin", then
  // "", which is searched as ".". An empty PATH text likewise means the current folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + program;
    struct stat st;
    // Folders can pass the X_OK test too, hence the check for a regular file.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    start = end + 1;
  }
  return {};
}

}  // namespace sx
