#pragma once
// Opening paths for the Agent's tools so that, below the level "full", what is
// actually opened lies inside the work folder: every open goes relative to the
// work folder's descriptor and may not leave it, whatever links or renames
// happened since the page looked at the path.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sx {

// The Agent's permission level. Missing or unknown texts count as "ws".
enum class ToolLevel { Read, Ws, Full };
ToolLevel parse_tool_level(const std::optional<std::string>& level);

// The refusal for a path outside the work folder at a level below "full".
std::string outside_refusal(ToolLevel level);

// A file descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A path as a tool will touch it: a base folder descriptor and a path
// relative to it. Below "full" the base is the work folder and opens stay
// beneath it; at "full" the base is "/" and links are followed as usual.
struct Place {
  std::shared_ptr<Fd> holder;  // keeps the base open
  int base = -1;
  std::string rel;           // "." for the base itself; never absolute
  bool confined = false;
  std::string canon_root;    // the work folder's canonical path when confined, else "/"
  std::string canon;         // the canonical path the place stands for

  // Opens `r` (relative to the base) with `flags`; errno on failure. Below
  // "full" a step out of the work folder fails with EXDEV.
  int open_rel(const std::string& r, int flags, mode_t mode = 0) const;
  int open(int flags, mode_t mode = 0) const { return open_rel(rel, flags, mode); }
  // The place of a path relative to this one's base (for a found entry).
  std::optional<std::string> rel_of_canonical(const std::string& canon_path) const;
  // The canonical path of a path relative to the base.
  std::string abs_of(const std::string& r) const;
  // Opens the entry `name` of the folder `dirfd` (at `dir_rel`) with
  // `flags`. A link is followed only to where the level allows: below "full"
  // only when its real path lies inside the work folder (EXDEV otherwise).
  // `child_rel` gets the path of what was opened relative to the base.
  int open_entry(int dirfd, const std::string& dir_rel, const std::string& name, bool is_link, int flags,
                 std::string* child_rel) const;
  // Parent folder (relative) and last name of rel; the name is empty for ".".
  std::pair<std::string, std::string> split() const;
};

// Where `path` (resolved against `ws`) is, for a tool at `level`. With
// `follow_last` false a link at the end stands for itself, not its target.
// Fails with the refusal text when the path is outside at a confined level.
std::expected<Place, std::string> place_for(const std::string& ws, const std::string& resolved,
                                            ToolLevel level, bool follow_last);

// Creates the folder `rel` below the place's base with every missing level
// (mode 0777 less the umask); an existing folder is fine. errno on failure.
int make_dirs_at(const Place& where, const std::string& rel);

// Writes a file through `fill` without following a link at its name. A new
// file is created exclusively. An existing regular file is written in place,
// as a plain write would: it keeps its owner, its other names and its
// permission bits (unless `mode` is given), and one the user may not write
// fails with EACCES. A link or special file at the name is replaced by a new
// file, never written through. `size`, when known, is reserved before the old
// content is touched. `fill` writes to the descriptor from its start and
// returns 0 or an errno. Sets `*existed`.
int write_file_at(int dirfd, const std::string& name, const std::function<int(int fd)>& fill,
                  std::optional<mode_t> mode = std::nullopt, bool* existed = nullptr,
                  std::optional<off_t> size = std::nullopt);

// The error code of a file that is not a regular one (a device, a pipe).
constexpr int kNotRegular = -2;
// The text of an error code of these functions; a step out of the work
// folder (EXDEV) reads as the level's refusal.
std::string confine_error_text(int err, ToolLevel level);

// Writes all of `data`; 0 or errno.
int write_all(int fd, std::string_view data);

// Reads a regular file opened as `fd` whole, at most `limit` bytes: EFBIG
// when it is longer, EISDIR for a folder, kNotRegular for anything else.
int read_regular(int fd, std::uint64_t limit, std::string& out);

// Removes the entry `name` of the folder `dirfd`: a link or file by unlink,
// a folder with everything in it; no link is followed. 0 or errno.
int remove_tree_at(int dirfd, const std::string& name);

// Walks component by component without following any link instead of using
// openat2 (for kernels without it; tests switch it on).
void set_openat2_disabled(bool off);

}  // namespace sx
