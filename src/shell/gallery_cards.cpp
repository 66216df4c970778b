// The gallery's card pictures, served on our scheme (`__card?p=` and the
// file's path, escaped): the page draws a hundred of them by address rather
// than carrying their bytes. Only this window's page is answered, and only
// with a picture of the works folder.
#include <filesystem>
#include <mutex>
#include <optional>

#include "media/media_commands.hpp"
#include "shell/shell_internal.hpp"

namespace sx::shell {

void Shell::serve_card(WebKitURISchemeRequest* req, const std::string& uri) {
  auto refuse = [&](const char* why) { finish_error(req, G_IO_ERROR_PERMISSION_DENIED, why); };
  const char* cur = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (webkit_uri_scheme_request_get_web_view(req) != view_ || !cur || !is_page_address(cur))
    return refuse("picture refused: not from the Sarvenix page");
  std::string wanted;
  if (auto q = uri.find('?'); q != std::string::npos && uri.compare(q + 1, 2, "p=") == 0) {
    std::string raw = uri.substr(q + 3);
    raw = raw.substr(0, raw.find_first_of("&#"));
    // Nothing for an escaped NUL or a broken escape.
    if (char* text = g_uri_unescape_string(raw.c_str(), nullptr)) {
      wanted = text;
      g_free(text);
    }
  }
  if (wanted.empty()) return refuse("picture refused: no path");
  g_object_ref(req);
  cards_waiting_.emplace_back(req, std::move(wanted));
  pump_cards();
}

// The works folder of one batch of cards: found by the first card read, so
// a page of a hundred cards probes the disk for it once.
struct Shell::CardBatch {
  std::mutex mu;
  bool found = false;
  std::optional<std::filesystem::path> root;
};

namespace {
// Cards read at once: each reads and decodes a whole picture, and the
// blocking pool serves everything else the page asks of the disk meanwhile.
constexpr unsigned kCardsAtOnce = 3;

// Lets go of the reference a waiting card holds.
void finish_card_error(WebKitURISchemeRequest* req, const char* why) {
  finish_error(req, G_IO_ERROR_NOT_FOUND, why);
  g_object_unref(req);
}
}  // namespace

// Cards are read on the blocking pool a few at a time; one waiting holds no
// thread. WebKit is answered on this thread.
void Shell::pump_cards() {
  if (cards_waiting_.empty() && cards_reading_ == 0) card_batch_.reset();
  while (cards_reading_ < kCardsAtOnce && !cards_waiting_.empty()) {
    WebKitURISchemeRequest* req = cards_waiting_.front().first;
    std::string wanted = std::move(cards_waiting_.front().second);
    cards_waiting_.pop_front();
    if (!card_batch_) card_batch_ = std::make_shared<CardBatch>();
    ++cards_reading_;
    app_->rt.blocking([self = this, alive = alive_, app = app_, batch = card_batch_, req, wanted = std::move(wanted)] {
      std::optional<std::filesystem::path> root;
      {
        std::lock_guard lk(batch->mu);
        if (!batch->found) batch->root = work_card_root();
        batch->found = true;
        root = batch->root;
      }
      auto pic = root ? work_card_picture(wanted, *root)
                      : std::expected<CardPicture, std::string>(std::unexpected("no works folder"));
      app->ui.post([self, alive, req, pic = std::move(pic)]() mutable {
        if (!*alive) return finish_card_error(req, "the window is closing");
        --self->cards_reading_;
        if (!pic) {
          finish_card_error(req, pic.error().c_str());
        } else {
          auto* bytes = g_bytes_new(pic->bytes.data(), pic->bytes.size());
          GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
          g_bytes_unref(bytes);
          finish_with(req, in, pic->bytes.size(), pic->mime, {{"X-Content-Type-Options", "nosniff"}});
          g_object_unref(req);
        }
        self->pump_cards();
      });
      return true;
    });
  }
}

// Cards still waiting when their page or window goes are never read.
void Shell::drop_cards(const char* why) {
  auto waiting = std::move(cards_waiting_);
  cards_waiting_.clear();
  for (auto& [req, wanted] : waiting) finish_card_error(req, why);
}

}  // namespace sx::shell
