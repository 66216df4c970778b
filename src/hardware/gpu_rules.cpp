/*
 * Rates a GPU by looking for model keys in its lower-cased name, with the vendor deciding which
 * rules apply. The two model tables are scanned from the top and the first key found in the name
 * wins, so the order of their rows is part of the data. A model missing from the bandwidth table
 * gets a default for its vendor, while one missing from the memory table gives no value. The
 * functions share no changing state and can be called in any order.
 */
#include "hardware/gpu_rules.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include "util/text.hpp"

namespace sx {
namespace {

// Keys must be in lower case, because they are searched in lower-cased names. The value is GB/s in
// the bandwidth table and GB in the memory table.
struct Row {
  std::string_view key;
  double value;
};

// Searched in order: longer keys come before the keys they contain
// ("4070 ti super" before "4070 ti" before "4070").
constexpr std::array<Row, 52> kBandwidth{{
    {"5090", 1792},         {"5080", 960},        {"5070 ti", 896},     {"5070", 672},
    {"5060 ti", 448},       {"5060", 448},        {"4090", 1008},       {"4080", 736},
    {"4070 ti super", 672}, {"4070 ti", 504},     {"4070 super", 504},  {"4070", 504},
    {"4060 ti", 288},       {"4060", 272},        {"3090", 936},        {"3080 ti", 912},
    {"3080", 760},          {"3070", 448},        {"3060 ti", 448},     {"3060", 360},
    {"2080 ti", 616},       {"2080", 448},        {"2070", 448},        {"2060", 336},
    {"a6000", 768},         {"6000 ada", 960},    {"rtx pro 6000", 1792}, {"9070 xt", 640},
    {"9070", 640},          {"9060", 320},        {"r9700", 640},       {"7900 xtx", 960},
    {"7900 xt", 800},       {"7900 gre", 576},    {"7800 xt", 624},     {"7700 xt", 432},
    {"7600", 288},          {"6950", 576},        {"6900", 512},        {"6800", 512},
    {"6700", 384},          {"b580", 456},        {"a770", 560},        {"a750", 512},
    {"8060s", 256},         {"8050s", 256},       {"8040s", 256},       {"890m", 120},
    {"880m", 120},          {"780m", 90},         {"760m", 90},         {"680m", 80},
}};

// The order rule of the table above holds here too: with "9070" ahead of "9070 gre", the GRE card
// would get 16 instead of 12.
constexpr std::array<Row, 35> kVramGb{{
    {"r9700", 32},    {"9070 xt", 16},  {"9070 gre", 12}, {"9070", 16},     {"9060 xt", 16},
    {"9060", 8},      {"7900 xtx", 24}, {"7900 xt", 20},  {"7900 gre", 16}, {"7800 xt", 16},
    {"7700 xt", 12},  {"7700", 12},     {"7650 gre", 8},  {"7600 xt", 16},  {"7600", 8},
    {"6950 xt", 16},  {"6900 xt", 16},  {"6800 xt", 16},  {"6800", 16},     {"6750 xt", 12},
    {"6750 gre", 10}, {"6700 xt", 12},  {"6700", 10},     {"6650 xt", 8},   {"6600 xt", 8},
    {"6600", 8},      {"6500 xt", 4},   {"w7900", 48},    {"w7800", 32},    {"b580", 12},
    {"b570", 10},     {"a770", 16},     {"a750", 8},      {"a580", 8},      {"a380", 6},
}};

// Apple silicon by generation (M1..M5) and tier (base, pro, max, ultra).
constexpr double kApple[5][4] = {
    {68, 200, 400, 800},
    {100, 200, 400, 800},
    {100, 150, 400, 800},
    {120, 273, 546, 819},
    {153, 300, 600, 900},
};

constexpr std::uint64_t kGiB = 1ull << 30;

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool has_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (has(s, p)) return true;
  return false;
}

// The table's length is deduced, so one search serves both tables.
template <size_t N>
std::optional<double> first_match(const std::array<Row, N>& table, std::string_view lower) {
  for (const auto& r : table)
    if (has(lower, r.key)) return r.value;
  return std::nullopt;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

double gpu_bandwidth_gbs(std::string_view vendor, std::string_view name) {
  const std::string n = to_lower_ascii(name);
  if (vendor == "apple") {
    int gen = 0;  // M1 also when no generation is named
    // The generation picks the row and the tier the column: "Apple M3 Max" gives row 2, column 2,
    // which is 400.
    if (has(n, "m5")) gen = 4;
    else if (has(n, "m4")) gen = 3;
    else if (has(n, "m3")) gen = 2;
    else if (has(n, "m2")) gen = 1;
    int tier = 0;
    if (has(n, "ultra")) tier = 3;
    else if (has(n, "max")) tier = 2;
    else if (has(n, "pro")) tier = 1;
    return kApple[gen][tier];
  }
  // The model table goes before the vendor defaults: "RTX 4070 Ti Super" finds 672, whereas an
  // NVIDIA name with no listed key gets 400.
  if (auto v = first_match(kBandwidth, n)) return *v;
  if (vendor == "nvidia" || vendor == "amd") return 400;
  if (vendor == "intel") return 300;
  return 100;
}

std::optional<double> known_vram_gb(std::string_view name) {
  return first_match(kVramGb, to_lower_ascii(name));
}

bool is_integrated_gpu(std::string_view vendor, std::string_view name, std::uint64_t vram_bytes) {
  const std::string n = to_lower_ascii(name);
  if (vendor == "nvidia") return false;
  if (vendor == "amd") {
    // A name that marks a discrete card settles the question before the size is looked at, so an
    // RX card whose memory reads as 0 is not taken for an APU.
    if (has_any(n, {" rx ", "rx ", " pro", "w7", "r9700"})) return false;
    // What is left is integrated when it has less than 4 GiB and is no known model: a "Radeon
    // 780M" with 512 MiB is, while a card with exactly 4 GiB is not.
    return vram_bytes < 4 * kGiB && !known_vram_gb(n);
  }
  if (vendor == "intel") {
    // Memory size plays no part for Intel. Any name without one of these discrete models counts as
    // integrated, so a new discrete card has to be added here.
    return !has_any(n, {"a310", "a380", "a580", "a750", "a770", "b570", "b580", "b770", "pro a40",
                        "pro a50", "pro a60", "pro b50", "pro b60", "pro b70"});
  }
  return vram_bytes < 2 * kGiB;
}

bool is_usable_igpu(std::string_view vendor, std::string_view name) {
  const std::string n = to_lower_ascii(name);
  if (vendor == "amd") return has(n, "radeon");
  if (vendor == "intel") {
    // A view into n, shortened so that "Intel(R) Graphics GPU" is judged like "Intel(R) Graphics".
    // The plain name must stand at the end, while "arc" and "iris" may stand anywhere.
    std::string_view stem = n;
    while (ends_with(stem, " gpu")) stem.remove_suffix(4);
    bool named = has(n, "arc") || has(n, "iris") || ends_with(stem, "intel(r) graphics");
    // The UHD and HD exclusions have the last word, even over a name accepted above.
    return named && !has(n, "uhd") && !has(n, "hd graphics");
  }
  return false;
}

int apu_class(std::string_view name) {
  const std::string n = to_lower_ascii(name);
  // The top class is tested first because names can fit both lists: "Intel Arc 140V" contains
  // "arc" too and would otherwise get 2.
  if (has_any(n, {"8060s", "890m", "b390", "140v", "140t"})) return 3;
  if (has_any(n, {"arc", "780m", "880m", "8050s"})) return 2;
  return 1;
}

std::string gpu_name_key(std::string_view name) {
  std::string n = to_lower_ascii(name);
  for (std::string_view word : {std::string_view("nvidia"), std::string_view("geforce")}) {
    // One pass: what the removal joins together is not searched again.
    std::string kept;
    size_t from = 0;
    for (size_t at; (at = n.find(word, from)) != std::string::npos; from = at + word.size())
      kept.append(n, from, at - from);
    // Adds the text after the last match, or the whole name when the word does not occur.
    kept.append(n, from);
    n = std::move(kept);
  }
  std::string key;
  size_t i = 0;
  // Taking words out leaves gaps, so the rest is split at white space and joined with single
  // spaces: "NVIDIA GeForce RTX 4090" becomes "  rtx 4090", then "rtx 4090".
  while (i < n.size()) {
    while (i < n.size() && is_ascii_space(n[i])) ++i;
    size_t start = i;
    while (i < n.size() && !is_ascii_space(n[i])) ++i;
    if (i > start) {
      if (!key.empty()) key += ' ';
      key.append(n, start, i - start);
    }
  }
  return key;
}

// Containment works in both directions, so "RTX 4090" matches "NVIDIA GeForce RTX 4090", and "RTX
// 4070" also matches "RTX 4070 Ti".
bool gpu_name_matches(std::string_view a, std::string_view b) {
  const std::string ka = gpu_name_key(a), kb = gpu_name_key(b);
  return ka == kb || has(ka, kb) || has(kb, ka);
}

}  // namespace sx
