// chats_load and chats_save: the Chat page's chats in the data folder.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "chats/chat_store.hpp"
#include "util/paths.hpp"

namespace sx {

namespace {

// How long a command waits for the disk.
constexpr auto kDiskLimit = std::chrono::seconds(60);

CmdResult chats_load(CallContext& c, Args&) {
  auto job = c.app.rt.blocking([] { return read_chats(chats_dir()); });
  auto read = job.wait(c.stop, kDiskLimit);
  if (!read) return std::unexpected("对话记录读不出来：" + job_failure(job, c.stop, "读取超时"));
  if (!*read) return std::unexpected("对话记录读不出来：" + read->error());
  auto shelf = &**read;
  OJson out;
  out["present"] = shelf->present;
  out["folder"] = path_text(chats_dir());
  out["chats"] = OJson::array();
  for (auto& ch : shelf->chats) out["chats"].push_back({{"id", ch.id}, {"text", std::move(ch.text)}});
  out["set_aside"] = shelf->set_aside;
  out["kept"] = shelf->kept;
  out["waiting"] = shelf->waiting;
  out["copied"] = shelf->copied;
  out["recoded"] = shelf->recoded;
  out["index_copied"] = shelf->index_copied;
  return out;
}

// `text` holds the changed chats' JSON texts one per line (the page's JSON
// has no raw line feeds), in the order of `ids`.
CmdResult chats_save(CallContext& c, Args& a) {
  auto order = a.strings("order");
  auto ids = a.strings("ids");
  auto text = a.str("text");
  if (!a.ok()) return args_failed(a);
  auto job = c.app.rt.blocking([order = std::move(order), ids = std::move(ids), text = std::move(text)] {
    std::vector<std::string_view> texts;
    std::string_view rest = text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto nl = i + 1 < ids.size() ? rest.find('\n') : std::string_view::npos;
      texts.push_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // More lines than chats: the last text would hold them all.
    if (!texts.empty() && texts.back().find('\n') != std::string_view::npos)
      return std::expected<void, std::string>(std::unexpected("对话没能保存：对话数据不完整"));
    return write_chats(chats_dir(), order, ids, texts);
  });
  auto done = job.wait(c.stop, kDiskLimit);
  if (!done) return std::unexpected("对话没能保存：" + job_failure(job, c.stop, "写入超时"));
  if (!*done) return std::unexpected(done->error());
  return nullptr;
}

}  // namespace

void register_chat_commands(CommandTable& t) {
  t.add("chats_load", RunKind::Task, chats_load);
  t.add("chats_save", RunKind::Task, chats_save);
}

}  // namespace sx
