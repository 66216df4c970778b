/*
 * Maps a tool name and its JSON arguments to one call of the matching tool function and hands that
 * function's result back unchanged. Arguments are read leniently: a missing or wrongly typed one
 * becomes empty text, false or the default, and judging the value is left to the tool. Tools that
 * change files or run commands are refused at the Read level before they are called, while the
 * file tools also get the level for their own path checks.
 */
#include "tools/dispatch.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "tools/file_tools.hpp"
#include "tools/shell.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

// The pointer refers into `args` and lasts only as long as it. A key holding JSON null still gives
// a pointer, so callers test the type too.
const nlohmann::json* member(const nlohmann::json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string arg_text(const nlohmann::json& args, const std::string& key) {
  const auto* v = member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool arg_flag(const nlohmann::json& args, const std::string& key) {
  const auto* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::uint64_t arg_int_or(const nlohmann::json& args, const std::string& key, std::uint64_t def) {
  const auto* v = member(args, key);
  if (!v) return def;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isnan(d) || d <= 0) return 0;
    // The bound is 2^64, the first double that no longer fits; casting it or anything larger would
    // be undefined. Below it 3.9 becomes 3.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  if (v->is_string()) return parse_u64(v->get<std::string>()).value_or(def);
  return def;
}

std::expected<std::string, std::string> dispatch_agent_tool(const std::string& ws, const std::string& name,
                                                            const nlohmann::json& a, ToolLevel level,
                                                            std::stop_token stop,
                                                            std::chrono::steady_clock::time_point since) {
  static const char kReadOnly[] = "当前是「仅限查看」权限，不能修改文件或执行命令。请把修改方案告诉用户。";
  const bool read_only = level == ToolLevel::Read;
  if (name == "read_file")
    return exec_read_file(ws, arg_text(a, "path"), arg_int_or(a, "start_line", 1), arg_int_or(a, "max_lines", 0),
                          level);
  if (name == "list_files") return exec_list_files(ws, arg_text(a, "path"), arg_int_or(a, "depth", 3), level);
  if (name == "search_files")
    return exec_search_files(ws, arg_text(a, "pattern"), arg_text(a, "path"), arg_text(a, "file_types"), level);
  if (name == "edit_file") {
    std::string path = arg_text(a, "path"), old_text = arg_text(a, "old_text"), new_text = arg_text(a, "new_text");
    bool all = arg_flag(a, "replace_all");
    if (read_only) return std::unexpected(kReadOnly);
    return exec_edit_file(ws, path, old_text, new_text, all, level);
  }
  if (name == "write_file") {
    if (read_only) return std::unexpected(kReadOnly);
    return exec_write_file(ws, arg_text(a, "path"), arg_text(a, "content"), level);
  }
  if (name == "delete_path") {
    if (read_only) return std::unexpected(kReadOnly);
    return exec_delete_path(ws, arg_text(a, "path"), level);
  }
  if (name == "make_dir") {
    if (read_only) return std::unexpected(kReadOnly);
    return exec_make_dir(ws, arg_text(a, "path"), level);
  }
  // The shell call takes no level, so the Read refusal has to come before it.
  if (name == "run_command") {
    std::string command = arg_text(a, "command");
    std::uint64_t timeout = arg_int_or(a, "timeout", 120);
    if (read_only) return std::unexpected(kReadOnly);
    return exec_run_command(ws, command, timeout, stop, since);
  }
  return std::unexpected("没有这个工具：" + name);
}

}  // namespace sx
