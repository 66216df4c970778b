// Charset labels of web pages and their decoders. The labels are the web's
// (what browsers accept in a Content-Type or a meta tag); the decoders are the
// C library's converters, the GBK decoder the attachments already use, and
// the two that are plain arithmetic.
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <optional>

#include "attach/text_decode.hpp"
#include "tools/web_text.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

// U+FFFD in UTF-8, put where bytes have no reading in the chosen encoding.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Both views point at string literals, so copies of a Label, and the encoding names handed out
// from it, stay valid for the whole run.
struct Label {
  std::string_view label, encoding;
};

// Labels stand in lower case because the lookup lowers its key first. The right-hand names are
// compared exactly in decode_with and iconv_name, so a new one must be known to either of them or
// its pages fall back to detection. Several labels lead to a wider encoding than they name:
// "iso-8859-1" gives windows-1252 and "gb2312" gives GBK.
constexpr Label kLabelList[] = {
      {"866", "IBM866"}, {"ansi_x3.4-1968", "windows-1252"}, {"arabic", "ISO-8859-6"},
      {"ascii", "windows-1252"}, {"asmo-708", "ISO-8859-6"}, {"big5", "Big5"},
      {"big5-hkscs", "Big5"}, {"chinese", "GBK"}, {"cn-big5", "Big5"},
      {"cp1250", "windows-1250"}, {"cp1251", "windows-1251"}, {"cp1252", "windows-1252"},
      {"cp1253", "windows-1253"}, {"cp1254", "windows-1254"}, {"cp1255", "windows-1255"},
      {"cp1256", "windows-1256"}, {"cp1257", "windows-1257"}, {"cp1258", "windows-1258"},
      {"cp819", "windows-1252"}, {"cp866", "IBM866"}, {"csbig5", "Big5"},
      {"cseuckr", "EUC-KR"}, {"cseucpkdfmtjapanese", "EUC-JP"}, {"csgb2312", "GBK"},
      {"csibm866", "IBM866"}, {"csiso2022jp", "ISO-2022-JP"}, {"csiso2022kr", "replacement"},
      {"csiso58gb231280", "GBK"}, {"csiso88596e", "ISO-8859-6"}, {"csiso88596i", "ISO-8859-6"},
      {"csiso88598e", "ISO-8859-8"}, {"csiso88598i", "ISO-8859-8-I"}, {"csisolatin1", "windows-1252"},
      {"csisolatin2", "ISO-8859-2"}, {"csisolatin3", "ISO-8859-3"}, {"csisolatin4", "ISO-8859-4"},
      {"csisolatin5", "windows-1254"}, {"csisolatin6", "ISO-8859-10"}, {"csisolatin9", "ISO-8859-15"},
      {"csisolatinarabic", "ISO-8859-6"}, {"csisolatincyrillic", "ISO-8859-5"},
      {"csisolatingreek", "ISO-8859-7"}, {"csisolatinhebrew", "ISO-8859-8"}, {"cskoi8r", "KOI8-R"},
      {"csksc56011987", "EUC-KR"}, {"csmacintosh", "macintosh"}, {"csshiftjis", "Shift_JIS"},
      {"csunicode", "UTF-16LE"}, {"cyrillic", "ISO-8859-5"}, {"dos-874", "windows-874"},
      {"ecma-114", "ISO-8859-6"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
      {"euc-jp", "EUC-JP"}, {"euc-kr", "EUC-KR"}, {"gb18030", "gb18030"}, {"gb2312", "GBK"},
      {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"greek", "ISO-8859-7"},
      {"greek8", "ISO-8859-7"}, {"hebrew", "ISO-8859-8"}, {"hz-gb-2312", "replacement"},
      {"ibm819", "windows-1252"}, {"ibm866", "IBM866"}, {"iso-10646-ucs-2", "UTF-16LE"},
      {"iso-2022-cn", "replacement"}, {"iso-2022-cn-ext", "replacement"}, {"iso-2022-jp", "ISO-2022-JP"},
      {"iso-2022-kr", "replacement"}, {"iso-8859-1", "windows-1252"}, {"iso-8859-10", "ISO-8859-10"},
      {"iso-8859-11", "windows-874"}, {"iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "ISO-8859-14"},
      {"iso-8859-15", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"}, {"iso-8859-2", "ISO-8859-2"},
      {"iso-8859-3", "ISO-8859-3"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-8859-5", "ISO-8859-5"},
      {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
      {"iso-8859-7", "ISO-8859-7"}, {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"},
      {"iso-8859-8-i", "ISO-8859-8-I"}, {"iso-8859-9", "windows-1254"}, {"iso-ir-100", "windows-1252"},
      {"iso-ir-101", "ISO-8859-2"}, {"iso-ir-109", "ISO-8859-3"}, {"iso-ir-110", "ISO-8859-4"},
      {"iso-ir-126", "ISO-8859-7"}, {"iso-ir-127", "ISO-8859-6"}, {"iso-ir-138", "ISO-8859-8"},
      {"iso-ir-144", "ISO-8859-5"}, {"iso-ir-148", "windows-1254"}, {"iso-ir-149", "EUC-KR"},
      {"iso-ir-157", "ISO-8859-10"}, {"iso-ir-58", "GBK"}, {"iso8859-1", "windows-1252"},
      {"iso8859-10", "ISO-8859-10"}, {"iso8859-11", "windows-874"}, {"iso8859-13", "ISO-8859-13"},
      {"iso8859-14", "ISO-8859-14"}, {"iso8859-15", "ISO-8859-15"}, {"iso8859-2", "ISO-8859-2"},
      {"iso8859-3", "ISO-8859-3"}, {"iso8859-4", "ISO-8859-4"}, {"iso8859-5", "ISO-8859-5"},
      {"iso8859-6", "ISO-8859-6"}, {"iso8859-7", "ISO-8859-7"}, {"iso8859-8", "ISO-8859-8"},
      {"iso8859-9", "windows-1254"}, {"iso88591", "windows-1252"}, {"iso885910", "ISO-8859-10"},
      {"iso885911", "windows-874"}, {"iso885913", "ISO-8859-13"}, {"iso885914", "ISO-8859-14"},
      {"iso885915", "ISO-8859-15"}, {"iso88592", "ISO-8859-2"}, {"iso88593", "ISO-8859-3"},
      {"iso88594", "ISO-8859-4"}, {"iso88595", "ISO-8859-5"}, {"iso88596", "ISO-8859-6"},
      {"iso88597", "ISO-8859-7"}, {"iso88598", "ISO-8859-8"}, {"iso88599", "windows-1254"},
      {"iso_8859-1", "windows-1252"}, {"iso_8859-15", "ISO-8859-15"}, {"iso_8859-1:1987", "windows-1252"},
      {"iso_8859-2", "ISO-8859-2"}, {"iso_8859-2:1987", "ISO-8859-2"}, {"iso_8859-3", "ISO-8859-3"},
      {"iso_8859-3:1988", "ISO-8859-3"}, {"iso_8859-4", "ISO-8859-4"}, {"iso_8859-4:1988", "ISO-8859-4"},
      {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"}, {"iso_8859-6", "ISO-8859-6"},
      {"iso_8859-6:1987", "ISO-8859-6"}, {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"},
      {"iso_8859-8", "ISO-8859-8"}, {"iso_8859-8:1988", "ISO-8859-8"}, {"iso_8859-9", "windows-1254"},
      {"iso_8859-9:1989", "windows-1254"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"},
      {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"}, {"koi8_r", "KOI8-R"}, {"korean", "EUC-KR"},
      {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
      {"ksc_5601", "EUC-KR"}, {"l1", "windows-1252"}, {"l2", "ISO-8859-2"}, {"l3", "ISO-8859-3"},
      {"l4", "ISO-8859-4"}, {"l5", "windows-1254"}, {"l6", "ISO-8859-10"}, {"l9", "ISO-8859-15"},
      {"latin1", "windows-1252"}, {"latin2", "ISO-8859-2"}, {"latin3", "ISO-8859-3"},
      {"latin4", "ISO-8859-4"}, {"latin5", "windows-1254"}, {"latin6", "ISO-8859-10"},
      {"logical", "ISO-8859-8-I"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
      {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"replacement", "replacement"},
      {"shift-jis", "Shift_JIS"}, {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
      {"sun_eu_greek", "ISO-8859-7"}, {"tis-620", "windows-874"}, {"ucs-2", "UTF-16LE"},
      {"unicode", "UTF-16LE"}, {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"},
      {"unicode20utf8", "UTF-8"}, {"unicodefeff", "UTF-16LE"}, {"unicodefffe", "UTF-16BE"},
      {"us-ascii", "windows-1252"}, {"utf-16", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
      {"utf-16le", "UTF-16LE"}, {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"visual", "ISO-8859-8"},
      {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
      {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
      {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
      {"windows-31j", "Shift_JIS"}, {"windows-874", "windows-874"}, {"windows-949", "EUC-KR"},
      {"x-cp1250", "windows-1250"}, {"x-cp1251", "windows-1251"}, {"x-cp1252", "windows-1252"},
      {"x-cp1253", "windows-1253"}, {"x-cp1254", "windows-1254"}, {"x-cp1255", "windows-1255"},
      {"x-cp1256", "windows-1256"}, {"x-cp1257", "windows-1257"}, {"x-cp1258", "windows-1258"},
      {"x-euc-jp", "EUC-JP"}, {"x-gbk", "GBK"}, {"x-mac-cyrillic", "x-mac-cyrillic"},
      {"x-mac-roman", "macintosh"}, {"x-mac-ukrainian", "x-mac-cyrillic"}, {"x-sjis", "Shift_JIS"},
      {"x-unicode20utf8", "UTF-8"}, {"x-user-defined", "x-user-defined"}, {"x-x-big5", "Big5"},
};

// Sorted by label for the binary search below.
constexpr auto kLabels = [] {
  // Done at compile time, so an entry may be added anywhere in the list above. The order is by
  // bytes, the same comparison the lookup uses; with another order the binary search would miss
  // labels.
  std::array<Label, std::size(kLabelList)> a{};
  std::copy(std::begin(kLabelList), std::end(kLabelList), a.begin());
  std::sort(a.begin(), a.end(), [](const Label& x, const Label& y) { return x.label < y.label; });
  return a;
}();

// The C library's converter for an encoding, where it has one.
const char* iconv_name(std::string_view enc) {
  // Some names differ on purpose: Shift_JIS is read as CP932 and EUC-KR as CP949, which also cover
  // the vendor extensions pages use. ISO-8859-8-I shares the converter of ISO-8859-8, since the
  // two differ in text direction and not in their bytes.
  static constexpr std::pair<std::string_view, const char*> names[] = {
      {"IBM866", "IBM866"},           {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"},   {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"},   {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
      {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
      {"ISO-8859-15", "ISO-8859-15"}, {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
      {"KOI8-U", "KOI8-U"},           {"macintosh", "MACINTOSH"},     {"windows-874", "CP874"},
      {"windows-1250", "CP1250"},     {"windows-1251", "CP1251"},     {"windows-1252", "CP1252"},
      {"windows-1253", "CP1253"},     {"windows-1254", "CP1254"},     {"windows-1255", "CP1255"},
      {"windows-1256", "CP1256"},     {"windows-1257", "CP1257"},     {"windows-1258", "CP1258"},
      {"x-mac-cyrillic", "MAC-CYRILLIC"}, {"Big5", "BIG5-HKSCS"},   {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "CP932"},         {"EUC-KR", "CP949"},
      {"UTF-16LE", "UTF-16LE"},       {"UTF-16BE", "UTF-16BE"},
  };
  for (auto& [e, n] : names)
    if (e == enc) return n;
  // decode_with takes UTF-8, GBK, gb18030, "replacement" and x-user-defined before asking here, so
  // their absence from the table is no gap. Null sends the body to detection.
  return nullptr;
}

// Converts with the C library; a sequence it cannot read becomes U+FFFD and
// decoding goes on after `unit` bytes. windows-1252's five unassigned bytes
// are the C1 controls of the same value on the web.
std::string iconv_decode(std::string_view in, const char* from, size_t unit, bool c1_for_unmapped) {
  // The C library may lack a converter on some machine. The body is then read as UTF-8, which at
  // least keeps its ASCII part readable.
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(in);
  std::string out;
  // A first guess only: one byte can become three in UTF-8, and the string grows when it must.
  out.reserve(in.size() + in.size() / 2);
  // iconv asks for a non-const pointer but moves only the pointer and does not write to the input.
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char buf[16384];
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    // iconv moves all four values on even when it fails, so what it wrote before the failure is
    // appended first and the error looked at afterwards. Otherwise the good text ahead of a bad
    // byte would be lost.
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf, static_cast<size_t>(op - buf));
    if (r != static_cast<size_t>(-1)) continue;
    // The buffer is full, which is no fault of the input: the next turn goes on from `ip` with an
    // empty buffer. As the buffer holds far more than one character, each such turn makes
    // progress.
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) {
      // On EILSEQ `ip` stands at the start of the bad sequence. With the flag set, byte 0x81
      // becomes U+0081; without it, U+FFFD.
      auto b = static_cast<unsigned char>(*ip);
      if (c1_for_unmapped && b >= 0x80 && b < 0xA0) append_utf8(out, b);
      else out += kReplacement;
      // Stepping by the unit keeps UTF-16 aligned: after a lone surrogate, a step of one byte
      // would pair the halves of neighbouring characters and garble the rest. The minimum keeps
      // `il` from wrapping below zero.
      size_t skip = std::min(unit, il);
      ip += skip;
      il -= skip;
    } else {
      out += kReplacement;  // a sequence cut off by the end of the body
      break;
    }
  }
  char* op = buf;
  size_t ol = sizeof buf;
  // A call without input makes the converter hand over what it still holds. Some converters keep a
  // character back until they see whether the next one combines with it, so without this call the
  // last character of a page could be missing.
  iconv(cd, nullptr, nullptr, &op, &ol);
  out.append(buf, static_cast<size_t>(op - buf));
  iconv_close(cd);
  return out;
}

// Expects a name from the label table and a body whose byte order mark is already gone. The
// special cases come before the C library's converters.
std::string decode_with(std::string_view body, std::string_view enc) {
  if (enc == "UTF-8") return utf8_lossy(body);
  if (enc == "GBK" || enc == "gb18030") {
    // decode_gbk reports bad input here, but the answer is not used: the page named its encoding,
    // so its text is kept, damaged or not.
    bool malformed = false;
    return decode_gbk(body, &malformed);
  }
  // Such a body is not decoded at all: whatever its length, it becomes one U+FFFD, and an empty
  // one stays empty.
  if (enc == "replacement") return body.empty() ? std::string() : std::string(kReplacement);
  if (enc == "x-user-defined") {
    std::string out;
    out.reserve(body.size() * 2);
    for (char c : body) {
      auto b = static_cast<unsigned char>(c);
      // High bytes land in the private use area: 0x80 gives U+F780 and 0xFF gives U+F7FF. The cast
      // above is needed because a plain char may be negative.
      append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
    }
    return out;
  }
  const char* name = iconv_name(enc);
  if (!name) return decode_text_bytes(body);
  // The step over a bad sequence: two bytes for a UTF-16 code unit, else one, so that a valid
  // character right after a bad byte is still read.
  size_t unit = enc.starts_with("UTF-16") ? 2 : 1;
  return iconv_decode(body, name, unit, enc == "windows-1252");
}

// The label text after the first "charset=", up to a second one.
std::optional<std::string> label_after_charset(std::string_view s) {
  // Matched as lower-case bytes with nothing around the "=", which is why decode_web_text lowers
  // the head of the body before searching it.
  constexpr std::string_view key = "charset=";
  size_t k = s.find(key);
  if (k == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(k + key.size());
  // "charset=gbk; charset=utf-8" gives "gbk; ", which clean_label then reduces to "gbk". From a
  // body, the rest can be all the markup up to the end of the searched head.
  size_t next = rest.find(key);
  return std::string(next == std::string_view::npos ? rest : rest.substr(0, next));
}

// Cuts the label out of what follows it. From "\"gb2312\"><title>" the leading quote goes first,
// then the text ends at the next quote, leaving "gb2312". Without that first step the cut would
// fall on the opening quote and leave nothing.
std::string clean_label(std::string label) {
  auto edge = [](char c) { return c == ' ' || c == '"' || c == '\''; };
  size_t a = 0, b = label.size();
  while (a < b && edge(label[a])) ++a;
  while (b > a && edge(label[b - 1])) --b;
  label = label.substr(a, b - a);
  size_t cut = label.find_first_of(" \"';>");
  if (cut != std::string::npos) label.resize(cut);
  return label;
}

}  // namespace

// Gives an empty view for an unknown label, which callers must check. The view points at the
// static table and not at `label`, so it outlives the argument.
std::string_view web_encoding_for_label(std::string_view label) {
  std::string key = to_lower_ascii(trim_ascii(label));
  auto it = std::lower_bound(kLabels.begin(), kLabels.end(), key,
                             [](const Label& l, const std::string& k) { return l.label < k; });
  // lower_bound finds the first label not below the key, which need not be equal: "utf-9" lands on
  // "utf8" and is turned down here, and a key past the last label gives end().
  if (it == kLabels.end() || it->label != key) return {};
  return it->encoding;
}

// The label in `content_type` wins over one in the body, and a byte order mark wins over both.
// Without a label that the table knows, detection decides and the marks below are not looked at
// here.
std::string decode_web_text(std::string_view body, std::string_view content_type) {
  auto label = label_after_charset(content_type);
  // Only the first 2048 bytes are searched. The cut may split a character, which utf8_lossy takes
  // care of; labels are ASCII, so they come through unchanged.
  if (!label) label = label_after_charset(to_lower_ascii(utf8_lossy(body.substr(0, 2048))));
  if (!label) return decode_text_bytes(body);
  // A label found in `content_type` but unknown to the table is not followed by a second look in
  // the body.
  std::string_view enc = web_encoding_for_label(clean_label(std::move(*label)));
  if (enc.empty()) return decode_text_bytes(body);
  // The mark is cut off so that it does not show up as U+FEFF at the start of the text. With the
  // label "gbk" but the bytes FF FE 41 00, the page is read as UTF-16LE and gives "A".
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_with(body.substr(2), "UTF-16LE");
  if (body.starts_with("\xFE\xFF")) return decode_with(body.substr(2), "UTF-16BE");
  return decode_with(body, enc);
}

}  // namespace sx
