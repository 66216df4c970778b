/*
 * Turns Chinese source lines into the session's language for printing on the terminal. The source
 * text itself is the key into a constant table. The one-argument lookup picks a language from
 * GLib's ordered names on its first call, keeps it for the life of the process, and passes it to
 * the two-argument lookup. The results are still printf formats, so the caller fills in each "%s".
 */
#include "shell/terminal_text.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace sx::shell {

namespace {

// zh is both the lookup key and the Chinese output: an edit here must be matched in the text
// callers pass, or the lookup misses and they get their own Chinese back in every language.
struct Row {
  std::string_view zh, tw, en, ja, ko;
};

// Each row keeps its source's "%s" in the same order in every language.
constexpr std::array kRows{
    Row{"启动失败：%s\n", "啟動失敗：%s\n", "Sarvenix could not start: %s\n",
        "Sarvenix を起動できませんでした：%s\n", "Sarvenix를 시작하지 못했습니다: %s\n"},
    Row{"Sarvenix：无法创建数据文件夹 %s，设置将无法保存\n",
        "Sarvenix：無法建立資料夾 %s，設定將無法儲存\n",
        "Sarvenix: cannot create the data folder %s; settings will not be saved\n",
        "Sarvenix：データフォルダー %s を作成できません。設定は保存されません\n",
        "Sarvenix: 데이터 폴더 %s을(를) 만들 수 없습니다. 설정이 저장되지 않습니다\n"},
    Row{"Sarvenix：数据文件夹 %s 不可写（%s），设置将无法保存\n",
        "Sarvenix：資料夾 %s 無法寫入（%s），設定將無法儲存\n",
        "Sarvenix: the data folder %s cannot be written (%s); settings will not be saved\n",
        "Sarvenix：データフォルダー %s に書き込めません（%s）。設定は保存されません\n",
        "Sarvenix: 데이터 폴더 %s에 쓸 수 없습니다(%s). 설정이 저장되지 않습니다\n"},
    Row{"Sarvenix 已在运行，已切换到它的窗口\n", "Sarvenix 已在執行，已切換到它的視窗\n",
        "Sarvenix is already running; switched to its window\n",
        "Sarvenix はすでに実行中です。そのウィンドウに切り替えました\n",
        "Sarvenix가 이미 실행 중입니다. 그 창으로 전환했습니다\n"},
    Row{"Sarvenix 已在运行（数据文件夹 %s），但它没有回应\n",
        "Sarvenix 已在執行（資料夾 %s），但它沒有回應\n",
        "Sarvenix is already running (data folder %s), but it does not respond\n",
        "Sarvenix はすでに実行中です（データフォルダー %s）が、応答がありません\n",
        "Sarvenix가 이미 실행 중이지만(데이터 폴더 %s) 응답하지 않습니다\n"},
    Row{"Sarvenix：无法锁定数据文件夹（%s），请勿同时开两个\n",
        "Sarvenix：無法鎖定資料夾（%s），請勿同時開兩個\n",
        "Sarvenix: cannot lock the data folder (%s); do not run two copies at once\n",
        "Sarvenix：データフォルダーをロックできません（%s）。同時に 2 つ起動しないでください\n",
        "Sarvenix: 데이터 폴더를 잠글 수 없습니다(%s). 두 개를 동시에 실행하지 마세요\n"},
};

// The cast matters because tolower is undefined for negative values, which a plain char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string terminal_lang(const std::vector<std::string>& names) {
  for (const auto& raw : names) {
    std::string t = lower(raw);
    if (t.empty() || t == "c" || t == "posix" || t.rfind("c.", 0) == 0) continue;
    // With more than two characters, offset 3 is at most the length, so compare cannot throw even
    // for "zh_". "zh_TW.UTF-8" matches on "tw".
    if (t.rfind("zh", 0) == 0 && t.size() > 2 && (t[2] == '-' || t[2] == '_') &&
        (t.compare(3, 2, "tw") == 0 || t.compare(3, 2, "hk") == 0 || t.compare(3, 2, "mo") == 0))
      return "zh-TW";
    // Catches script tags such as "zh-Hant-HK", where offset 3 holds "ha"; it must precede the
    // plain zh test, which would answer "zh".
    if (t.find("hant") != std::string::npos) return "zh-TW";
    if (t.rfind("zh", 0) == 0) return "zh";
    // A name matching nothing, such as "fr_FR", passes the choice to the next one.
    for (const char* c : {"ja", "ko", "en"})
      if (t.rfind(c, 0) == 0) return c;
  }
  return "en";
}

std::string terminal_text(std::string_view zh, std::string_view lang) {
  auto it = std::find_if(kRows.begin(), kRows.end(), [&](const Row& r) { return r.zh == zh; });
  // The match is exact, trailing newline included.
  if (it == kRows.end() || lang == "zh") return std::string(zh);
  if (lang == "zh-TW") return std::string(it->tw);
  if (lang == "ja") return std::string(it->ja);
  if (lang == "ko") return std::string(it->ko);
  return std::string(it->en);
}

std::string terminal_text(std::string_view zh) {
  static const std::string lang = [] {
    std::vector<std::string> names;
    for (const gchar* const* p = g_get_language_names(); p && *p; ++p) names.emplace_back(*p);
    return terminal_lang(names);
  }();
  return terminal_text(zh, lang);
}

std::vector<std::string_view> terminal_sources() {
  std::vector<std::string_view> out;
  for (const auto& r : kRows) out.push_back(r.zh);
  return out;
}

}  // namespace sx::shell
