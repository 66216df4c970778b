#pragma once
// The files an unfinished download keeps beside its destination, and the
// small checks both transfer paths make on responses and finished files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http.hpp"

namespace sx {

// The plan of a segmented transfer. Chunk i covers base + i*chunk up to
// min(base + (i+1)*chunk, size); done[i] counts the bytes written and
// flushed from the chunk's start.
struct SegState {
  std::uint64_t size = 0;
  std::uint64_t base = 0;
  std::uint64_t chunk = 0;
  std::vector<std::uint64_t> done;
  bool operator==(const SegState&) const = default;
};

// What the partial file belongs to: the total size of that version of the
// file and how often a line offered another version meanwhile. `etag` is the
// ETag of the response that started the partial file, and `etag_src`
// a fingerprint of the URL it came from; ETags are only comparable between
// answers for the same URL, since each server family labels files its own way.
// `segmented` marks a partial file that several connections write at their own
// offsets: its length says nothing about what is filled, only its plan does.
// `disagreed` names the servers whose answers did not fit the part (by
// `server_fingerprint`), so that one line answering again and again counts
// once; `mismatch` is how many they are. `marks` holds the ETags of
// the other URLs whose answers brought bytes into the part (by
// `url_fingerprint`; empty for a URL that gave none): whichever line continues a part, its answers are
// checked against what that line itself said of the version before.
struct PartMeta {
  std::uint64_t size = 0;
  std::uint32_t mismatch = 0;
  std::string etag;
  std::string etag_src;
  bool segmented = false;
  std::vector<std::string> disagreed;
  std::map<std::string, std::string> marks;
  bool operator==(const PartMeta&) const = default;
};

// The ETag the URL with fingerprint `src` gave for the part's
// version; empty when its answers carried none or it brought no bytes.
std::string part_mark(const PartMeta& m, const std::string& src);
// Records that the URL brought bytes into the part, with `etag` as its mark
// unless it is empty or the URL has one; tells whether the metadata changed.
bool add_part_mark(PartMeta& m, const std::string& src, const std::string& etag);
// Whether the URL brought bytes into the part, tagged or not.
bool part_has_line(const PartMeta& m, const std::string& src);
// Whether the metadata names any URL at all (side files of older versions
// name none).
bool part_names_lines(const PartMeta& m);

// How many servers other than `server` have disagreed with the part. A count
// recorded without names stands for one server: nothing tells whether its
// answers came from one line or from several.
std::uint32_t others_disagreeing(const PartMeta& m, const std::string& server);
// Adds `server` to those that disagreed (once) and updates the count.
void note_disagreement(PartMeta& m, const std::string& server);

// "<dest>.part", "<part>.json", "<part>.meta", formed on the path's text with
// invalid UTF-8 replaced.
std::filesystem::path part_path(const std::filesystem::path& dest);
std::filesystem::path seg_state_path(const std::filesystem::path& part);
std::filesystem::path part_meta_path(const std::filesystem::path& part);
// "<part>.next": an answer that differs from the part's bytes, held apart
// until it is taken whole.
std::filesystem::path part_stage_path(const std::filesystem::path& part);

// Compact JSON and the strict readers (object in any key order, unknown keys
// skipped; or the array of the values in key order).
std::string seg_state_json(const SegState& s);
std::optional<SegState> parse_seg_state(std::string_view text);
std::string part_meta_json(const PartMeta& m);
std::optional<PartMeta> parse_part_meta(std::string_view text);

// Reading gives nothing for a missing, unreadable, non-UTF-8 or unusable
// file; writing replaces the file atomically and ignores failures.
std::optional<PartMeta> load_part_meta(const std::filesystem::path& part);
void save_part_meta(const std::filesystem::path& part, const PartMeta& m);
std::optional<SegState> load_seg_state(const std::filesystem::path& part);
// Saving the plan tells whether it reached the disk.
bool save_seg_state(const std::filesystem::path& part, const SegState& s);
// "<part>.json.reserve": room kept free beside a segmented part, so that the
// plan can still be saved once the data has filled the disk.
std::filesystem::path plan_reserve_path(const std::filesystem::path& part);

// Removes temporary files of the part's own side files ("<part>.json.tmp-…",
// "<part>.meta.tmp-…") that an atomic write left when its process died:
// those of a process that is gone, and this process's own (the caller holds
// the part, so none of its writes is under way); and a plan reserve left
// behind, and a stage no answer will take any more.
void remove_stale_side_temps(const std::filesystem::path& part);

// The end of the data the plan vouches for without a gap: the start plus
// the done count of the first unfinished chunk (of the last chunk when all
// are finished; base when there are none).
std::uint64_t seg_contiguous_end(const SegState& s);

// A fingerprint of the server a URL goes to (scheme, host and port, however
// spelled) for PartMeta::disagreed.
std::string server_fingerprint(std::string_view url);
// A fingerprint of a URL for PartMeta::etag_src (the URL itself is not kept).
std::string url_fingerprint(std::string_view url);
// The response's ETag, strong or weak, when it is made of visible ASCII. A
// weak tag that changed says the file changed as surely as a strong one.
std::string version_tag(const HttpHeaders& h);
// Two tags name one version: equal once a weak tag's "W/" is set aside (a
// server that compresses on the way may weaken the tag of the same file).
bool same_version_tag(std::string_view a, std::string_view b);

// For a ".gguf"/".safetensors" destination: why the finished partial file is
// not a usable model (the partial file is then deleted), or nothing.
std::optional<std::string> check_finished_file(const std::filesystem::path& part,
                                               const std::filesystem::path& dest);

// The user text for an HTTP 401/403 answer to `url` with that body.
std::string denied_message(std::string_view url, std::string_view body);
// The first Content-Type is clean ASCII and names text/html.
bool is_html_response(const HttpHeaders& h);
// The total after the "/" of the first Content-Range, when it is a number.
std::optional<std::uint64_t> content_range_total(const HttpHeaders& h);
// The first byte position X of a Content-Range "bytes X-Y/T".
std::optional<std::uint64_t> content_range_start(const HttpHeaders& h);
// The last byte position Y of a Content-Range "bytes X-Y/T".
std::optional<std::uint64_t> content_range_last(const HttpHeaders& h);

}  // namespace sx
