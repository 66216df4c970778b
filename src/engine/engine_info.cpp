/*
 * Converts the engine record between its struct and JSON, and keeps it in one file on disk. A read
 * passes through the UTF-8 check, the strict parser, the path repair and a test that the server
 * still exists; failing any check gives nothing, without a reason. Nothing is cached between
 * calls, so each read sees the file as it is then. Writing goes the other way, through the same
 * JSON builder that command results use.
 */
#include "engine/engine_info.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"
#include "util/json_strict.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

using jstrict::Fields;
using jstrict::Read;
using jstrict::ReadError;
using jstrict::Value;

nlohmann::ordered_json to_json(const EngineInfo& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["tag"] = e.tag;
  j["variant"] = e.variant;
  j["server_path"] = e.server_path;
  return j;
}

// Accepts the record as an object or as an array, whose order is fixed: tag, variant, server_path.
Read<EngineInfo> read_record(const Value& v) {
  EngineInfo e;
  if (v.is_array()) {
    if (v.items().size() != 3)
      return std::unexpected(ReadError{"", "invalid length " + std::to_string(v.items().size()) +
                                               ", expected struct EngineInfo with 3 elements"});
    std::string* out[] = {&e.tag, &e.variant, &e.server_path};
    for (std::size_t i = 0; i < 3; ++i) {
      auto s = jstrict::read_string(v.items()[i]);
      // The index goes into the error's location: a number in second place is reported at "[1]".
      if (!s) return std::unexpected(std::move(s.error()).within("[" + std::to_string(i) + "]"));
      *out[i] = std::move(*s);
    }
    return e;
  }
  Fields f(v, "struct EngineInfo");
  f.required("tag", e.tag, jstrict::read_string);
  f.required("variant", e.variant, jstrict::read_string);
  f.required("server_path", e.server_path, jstrict::read_string);
  // Problems with the three members gather in f, so e may be half filled until this test passes.
  if (!f.ok()) return std::unexpected(f.error());
  return e;
}

}  // namespace

fs::path engine_info_path() { return engines_dir() / "engine.json"; }

std::string engine_info_file_text(const EngineInfo& e) { return jstrict::dump_pretty(to_json(e)); }

std::expected<EngineInfo, std::string> parse_engine_info(std::string_view text) {
  return jstrict::read_text(text, read_record);
}

std::string serialize_engine_info(const EngineInfo& e) { return jstrict::dump_compact(to_json(e)); }

std::string serialize_engine_info(const std::optional<EngineInfo>& e) {
  return e ? serialize_engine_info(*e) : std::string("null");
}

nlohmann::ordered_json engine_info_json(const std::optional<EngineInfo>& e) {
  if (!e) return nullptr;
  return to_json(*e);
}

namespace engine_detail {

std::optional<EngineInfo> read_engine_info_at(
    const fs::path& file, const std::function<std::string(const std::string&)>& relocate) {
  auto text = read_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto rec = parse_engine_info(*text);
  if (!rec) return std::nullopt;
  std::string moved = relocate(rec->server_path);
  // Writing only on a difference keeps ordinary reads from touching the file.
  if (moved != rec->server_path) {
    rec->server_path = std::move(moved);
    (void)write_engine_info_at(file, *rec);  // the next read tries again
  }
  struct stat st {};
  // Checked after the repair, since the old path of a moved installation no longer exists. It
  // follows links, so a dangling one counts as gone. The record itself stays on disk.
  if (::stat(rec->server_path.c_str(), &st) != 0) return std::nullopt;
  return std::move(*rec);
}

std::expected<void, std::string> write_engine_info_at(const fs::path& file, const EngineInfo& e) {
  // Through a temporary file and a rename: a crash or a full disk mid-write
  // must not leave a torn record that reads as "no engine".
  return write_file_atomic(file, engine_info_file_text(e));
}

}  // namespace engine_detail

std::optional<EngineInfo> read_engine_info() {
  return engine_detail::read_engine_info_at(engine_info_path(), relocate_data_path);
}

std::expected<void, std::string> write_engine_info(const EngineInfo& e) {
  return engine_detail::write_engine_info_at(engine_info_path(), e);
}

}  // namespace sx
