/*
 * Turns a path, or bytes already read, into one attachment entry. Loading reads the file under a
 * size limit and passes the bytes to a shared step that picks the picture, document or text route
 * from the extension. A problem becomes user-facing text in the entry's error, so a bad file still
 * yields an entry. Pictures are decoded and re-encoded as a JPEG data URL; everything else becomes
 * trimmed text, cut at a character limit. Pasted pictures have no path and are judged by content
 * alone.
 */
#include "attach/attachment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "attach/image.hpp"
#include "attach/office.hpp"
#include "attach/text_decode.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

const char kTooLarge[] = "文件太大（超过 60 MB）";
const char kOldOffice[] = "不支持老版 Office 格式（.doc/.ppt/.xls），请另存为 .docx/.pptx/.xlsx 后再上传";
const char kUnsupported[] = "不支持这种文件，可以上传图片、PDF、Word、PPT、Excel 或文本 / 代码文件";
const char kNoText[] = "没有读到文字（可能是扫描件或图片型 PDF，可以截图后按图片上传）";
// A Word, PowerPoint or Excel file without text is no PDF.
const char kNoTextInDocument[] = "没有读到文字（文档里可能只有图片，可以截图后按图片上传）";

// What is wrong with a file or a picture, and what to do about it.
const char kMissing[] = "找不到这个文件，它可能已被移动、改名或删除";
const char kNoPermission[] = "没有权限读取这个文件";
const char kFolder[] = "这是一个文件夹，不是文件；请打开文件夹，选其中的文件";
const char kNotAPicture[] = "这不是能打开的图片，只支持 PNG、JPEG、WebP、GIF 和 BMP；请另存为其中一种后再试";
const char kPictureTooLarge[] = "图片太大（超过 1 亿像素），请缩小后再试";
const char kBrokenPicture[] = "图片已损坏或不完整，打不开；请用看图软件重新保存一份后再试";

// Lowercase, because extension_of lowercases what is compared with it.
const std::vector<std::string> kImageExt = {"png", "jpg", "jpeg", "webp", "gif", "bmp"};

// The last component of a path; empty for "/", "..", or an empty path.
std::string file_name_of(std::string_view p) {
  // Slashes and "/." can alternate at the end, so stripping repeats until neither is left:
  // "a/b/./" becomes "a/b/.", then "a/b", which names "b".
  while (true) {
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    if (p.ends_with("/.")) {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  if (p == "/" || p.empty()) return {};
  size_t k = p.rfind('/');
  std::string_view last = k == std::string_view::npos ? p : p.substr(k + 1);
  if (last == ".." || last == "." || last.empty()) return {};
  return std::string(last);
}

// The text after the last dot, unless that dot starts the name.
std::optional<std::string> extension_of(std::string_view name) {
  size_t k = name.rfind('.');
  // ".bashrc" has no extension, while "name." has an empty one; the caller can tell these apart.
  if (k == std::string_view::npos || k == 0) return std::nullopt;
  return to_lower_ascii(utf8_lossy(name.substr(k + 1)));
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

// Reads the whole file through one descriptor. Only regular files are read,
// and never more than the limit plus one byte: a device, a pipe or a file
// that keeps growing cannot hold the loader.
struct ReadOutcome {
  enum { Ok, NoMeta, TooLarge, Failed } what = Ok;
  std::uint64_t size = 0;
  int err = 0;  // the system's error number behind `detail`, when there is one
  std::string detail;
  std::string bytes;
};

ReadOutcome read_limited(const std::string& path, std::uint64_t limit) {
  ReadOutcome r;
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved first, because the stat call below may overwrite errno.
    int open_err = errno;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      r.what = ReadOutcome::NoMeta;
      r.err = errno;
      r.detail = errno_text(r.err);
      return r;
    }
    r.size = static_cast<std::uint64_t>(st.st_size);
    // The file exists but did not open. Its size is judged first, so an oversized file is reported
    // as too large whatever the open error was.
    r.what = r.size > limit ? ReadOutcome::TooLarge : ReadOutcome::Failed;
    r.err = open_err;
    r.detail = errno_text(open_err);
    return r;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    r.what = ReadOutcome::NoMeta;
    r.err = errno;
    r.detail = errno_text(r.err);
    return r;
  }
  r.size = static_cast<std::uint64_t>(st.st_size);
  if (r.size > limit) {
    r.what = ReadOutcome::TooLarge;
    return r;
  }
  // Opening a folder read-only succeeds, so it has to be caught here; EISDIR leads read_fault to
  // the folder message.
  if (S_ISDIR(st.st_mode)) {
    r.what = ReadOutcome::Failed;
    r.err = EISDIR;
    r.detail = errno_text(EISDIR);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.what = ReadOutcome::Failed;
    // `err` stays 0, so read_fault falls through to its default and shows this detail.
    r.detail = "不是普通文件";
    return r;
  }
  // Non-blocking mode was only needed for the open; a regular file is read in normal mode.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // The extra byte lets the end of file show up without growing the buffer: for 10 bytes the
  // buffer is 11, the first read fills 10 and the next returns 0.
  r.bytes.resize(static_cast<size_t>(r.size) + 1);
  size_t got = 0;
  while (true) {
    // A full buffer means the file is longer than fstat said. A buffer already past the limit ends
    // the loop; otherwise it grows, from 101 bytes to 65738 for instance, but never beyond limit +
    // 1.
    if (got == r.bytes.size()) {
      if (r.bytes.size() > limit) break;
      r.bytes.resize(std::min<std::uint64_t>(limit + 1, r.bytes.size() * 2 + 65536));
    }
    ssize_t k = ::read(fd, r.bytes.data() + got, r.bytes.size() - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      r.what = ReadOutcome::Failed;
      r.err = errno;
      r.detail = errno_text(r.err);
      r.bytes.clear();
      return r;
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  // Only a file that grew after fstat gets here with too much; `size` still holds the figure fstat
  // gave.
  if (got > limit) {
    r.what = ReadOutcome::TooLarge;
    r.bytes.clear();
    return r;
  }
  r.bytes.resize(got);
  return r;
}

// The words for a file that could not be read: the common causes said
// plainly, any other with the system's own words.
std::string read_fault(const ReadOutcome& rd) {
  switch (rd.err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP: return kMissing;
    case EACCES:
    case EPERM: return kNoPermission;
    case EISDIR: return kFolder;
    default: break;
  }
  if (rd.what == ReadOutcome::NoMeta) return "打不开：" + rd.detail;
  return "读取失败：" + rd.detail;
}

// The words for a picture that did not decode. The decoder's own text
// ("bad adaptive filter value") tells the user nothing they can act on.
std::string picture_fault(std::string_view bytes) {
  // The order narrows the cause: bytes in no known format first, then a header stating too many
  // pixels, and only then damage.
  if (picture_format(bytes) == PictureFormat::Unknown) return kNotAPicture;
  if (auto size = stated_size(bytes); size && std::uint64_t{size->w} * size->h > kMaxDecodedPixels) return kPictureTooLarge;
  return kBrokenPicture;
}

}  // namespace

const std::vector<std::string>& text_extensions() {
  static const std::vector<std::string> v = {
      "txt", "md",   "markdown", "csv",   "tsv",  "json", "jsonl", "xml",  "html", "htm", "css",
      "js",  "mjs",  "ts",       "tsx",   "jsx",  "vue",  "py",    "rs",   "go",   "java", "kt",
      "c",   "h",    "cpp",      "hpp",   "cc",   "cs",   "php",   "rb",   "lua",  "swift", "sql",
      "sh",  "bash", "ps1",      "bat",   "cmd",  "yaml", "yml",   "toml", "ini",  "cfg", "conf",
      "log", "srt",  "ass",      "vtt",   "tex",  "r",    "m",     "dart", "scala"};
  return v;
}

const std::vector<std::string>& attachment_extensions() {
  static const std::vector<std::string> v = [] {
    // The old Office extensions are left out of the dialog, but a path with one still gets its own
    // message in attachment_from_bytes.
    std::vector<std::string> out = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "pdf", "docx", "pptx", "xlsx"};
    for (const auto& e : text_extensions()) out.push_back(e);
    return out;
  }();
  return v;
}

nlohmann::ordered_json attachment_json(const Attachment& a) {
  nlohmann::ordered_json j;
  j["name"] = a.name;
  j["path"] = a.path;
  j["kind"] = a.kind;
  j["data"] = a.data;
  j["bytes"] = a.bytes;
  j["chars"] = a.chars;
  j["truncated"] = a.truncated;
  j["error"] = a.error;
  return j;
}

Attachment load_attachment(const std::string& path, const LoadOptions& opt) {
  Attachment a;
  // Name and path are set before reading, so an entry for an unreadable file still says which file
  // it was. Its kind stays empty.
  a.name = utf8_lossy(file_name_of(path));
  a.path = path;

  ReadOutcome rd = read_limited(path, opt.max_bytes);
  switch (rd.what) {
    case ReadOutcome::NoMeta:
      a.error = read_fault(rd);
      return a;
    case ReadOutcome::TooLarge:
      a.bytes = rd.size;
      a.error = kTooLarge;
      return a;
    case ReadOutcome::Failed:
      a.bytes = rd.size;
      a.error = read_fault(rd);
      return a;
    case ReadOutcome::Ok:
      break;
  }
  return attachment_from_bytes(path, std::move(rd.bytes), opt);
}

Attachment attachment_from_bytes(const std::string& path, std::string bytes, const LoadOptions& opt) {
  Attachment a;
  a.name = utf8_lossy(file_name_of(path));
  a.path = path;
  ReadOutcome rd;
  rd.bytes = std::move(bytes);
  a.bytes = rd.bytes.size();
  // Checked again here because a caller may bring bytes that never went through read_limited.
  if (rd.bytes.size() > opt.max_bytes) {
    a.error = kTooLarge;
    return a;
  }
  const std::string raw_name = file_name_of(path);
  const std::optional<std::string> ext = raw_name.empty() ? std::nullopt : extension_of(raw_name);
  // `e` is empty both for no extension and for a trailing dot; the list lookups test `ext` as
  // well.
  const std::string e = ext.value_or("");

  if (ext && contains(kImageExt, e)) {
    a.kind = "image";
    auto img = decode_image(rd.bytes, kAttachmentImageSide);
    if (!img) {
      // picture_fault looks at the raw bytes again, so they must still be in place at this point.
      a.error = picture_fault(rd.bytes);
      return a;
    }
    rd.bytes = std::string();
    a.data = image_to_jpeg_data_url(std::move(*img), kAttachmentImageSide);
    return a;
  }

  a.kind = "text";
  std::expected<std::string, std::string> text;
  if (e == "docx") text = extract_office_text(rd.bytes, OfficeKind::Docx);
  else if (e == "pptx") text = extract_office_text(rd.bytes, OfficeKind::Pptx);
  else if (e == "xlsx") text = extract_office_text(rd.bytes, OfficeKind::Xlsx);
  else if (e == "pdf") text = extract_pdf_text(rd.bytes, opt.pdf);
  else if (e == "doc" || e == "ppt" || e == "xls") text = std::unexpected(kOldOffice);
  else if (ext && contains(text_extensions(), e)) text = decode_text_bytes(rd.bytes);
  else {
    std::string_view head = std::string_view(rd.bytes).substr(0, 4096);
    // An unknown extension counts as text unless the first 4096 bytes hold a NUL. An empty file is
    // refused here, while an empty .txt is decoded and ends at the no-text message below.
    if (rd.bytes.empty() || head.find('\0') != std::string_view::npos) text = std::unexpected(kUnsupported);
    else text = decode_text_bytes(rd.bytes);
  }
  rd.bytes = std::string();
  if (!text) {
    a.error = text.error();
    return a;
  }
  std::string trimmed = trim_unicode(*text);
  text->clear();
  if (trimmed.empty()) {
    a.error = e == "docx" || e == "pptx" || e == "xlsx" ? kNoTextInDocument : kNoText;
    return a;
  }
  // Counted before the cut: a text of 150000 characters keeps chars = 150000, while data holds the
  // first 120000 and truncated is set.
  a.chars = utf8_chars(trimmed);
  if (a.chars > kAttachmentMaxChars) {
    a.data = std::string(utf8_prefix(trimmed, kAttachmentMaxChars));
    a.truncated = true;
  } else {
    a.data = std::move(trimmed);
  }
  return a;
}

std::expected<std::string, std::string> pasted_picture(std::string_view bytes) {
  // The product is taken in 64 bits, as two 32-bit sides can overflow. A header without a readable
  // size goes on to decode_image, which reports the problem.
  if (auto size = stated_size(bytes); size && std::uint64_t{size->w} * size->h > kMaxPastePixels)
    return std::unexpected("粘贴的图片太大了（超过 4000 万像素），请缩小后再粘贴");
  auto img = decode_image(bytes, kAttachmentImageSide);
  if (!img) return std::unexpected(picture_fault(bytes));
  return image_to_jpeg_data_url(std::move(*img), kAttachmentImageSide);
}

}  // namespace sx
