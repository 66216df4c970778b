/*
 * Two functions each turn a list of plain entry records into an archive on disk, zip through
 * libzip and tar.gz through libarchive, and answer only true or false. They fail differently:
 * write_zip drops everything at the first refused entry and leaves the path untouched, while
 * write_tar_gz skips the remaining entries but still closes the file, so a partial archive can
 * stay behind.
 */
#pragma once
// Writes zip and tar.gz archives entry by entry, with the raw details tests
// need: any entry name, the "made by" system and external attributes of zip
// entries, modes and link entries of tar entries.
#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sx::test {

struct ZipEntry {
  std::string name;  // as stored; a trailing "/" makes a folder entry
  std::string data;
  std::uint8_t system = ZIP_OPSYS_UNIX;
  // Read according to system; for a regular Unix file, unix_attrs(0100644) gives 0x81A40000.
  std::uint32_t attrs = 0;  // external attributes as stored
  bool store = false;       // no compression
};

inline bool write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (auto& e : entries) {
    zip_int64_t idx;
    // A name ending in "/" that comes with data takes the file branch, so its data is kept.
    if (!e.name.empty() && e.name.back() == '/' && e.data.empty()) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // libzip does not copy the buffer and reads it only in zip_close, so entries must stay
      // unchanged until then.
      zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      // A repeated file name replaces the earlier entry. Once added, the source belongs to the
      // archive; it is freed here only when adding failed.
      idx = s ? zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE) : -1;
      if (idx < 0 && s) zip_source_free(s);
    }
    if (idx < 0) {
      zip_discard(z);
      return false;
    }
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, e.system, e.attrs);
    if (e.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  return zip_close(z) == 0;
}

// Unix external attributes: the mode (type bits included) in the upper half.
inline std::uint32_t unix_attrs(unsigned mode) { return static_cast<std::uint32_t>(mode) << 16; }

// The type comes from kind, not from mode. Only File writes data, and only the two link kinds use
// link.
struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, BlockDevice, Fifo };
  std::string name;
  std::string data;
  unsigned mode = 0644;
  Kind kind = File;
  std::string link;  // target of a link entry
};

inline bool write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_copy_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size goes into the header, so it must be set before the header is written.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_copy_symlink(en, e.link.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_copy_hardlink(en, e.link.c_str());
        break;
      case TarEntry::CharDevice:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      case TarEntry::BlockDevice:
        archive_entry_set_filetype(en, AE_IFBLK);
        archive_entry_set_rdev(en, makedev(8, 0));
        break;
      case TarEntry::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    // After one failure, later entries are still built and freed but no longer written. A
    // libarchive warning counts as failure too.
    ok = ok && archive_write_header(a, en) == ARCHIVE_OK;
    if (ok && e.kind == TarEntry::File && !e.data.empty())
      ok = archive_write_data(a, e.data.data(), e.data.size()) == static_cast<la_ssize_t>(e.data.size());
    archive_entry_free(en);
  }
  // The close comes first in the condition so that it runs even after a failed entry.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace sx::test
