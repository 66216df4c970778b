// The streamed chat relay: a request for one of the user's providers is
// posted natively (the page may not reach other origins) and its body comes
// back to the page piece by piece as "api-stream" events.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "apis/apis.hpp"
#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "util/text.hpp"

namespace sx {

std::size_t utf8_sendable(std::string_view buf) {
  // Look at most three bytes back for the lead byte of an unfinished
  // character; anything else that is wrong is sent (as U+FFFD) rather than
  // held, so one bad byte can never stall the rest of the answer.
  const std::size_t n = buf.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(buf[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
    std::size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) need = 3;
    else if (c >= 0xF0 && c <= 0xF4) need = 4;
    if (need <= back) return n;  // complete, ASCII or invalid: all of it goes
    // The bytes present must be a possible start of that character.
    if (back >= 2) {
      unsigned char c1 = static_cast<unsigned char>(buf[n - back + 1]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      else if (c == 0xED) hi = 0x9F;
      else if (c == 0xF0) lo = 0x90;
      else if (c == 0xF4) hi = 0x8F;
      if (c1 < lo || c1 > hi) return n;
    }
    return n - back;
  }
  return n;
}

namespace {

// What a relay has for the page and not yet handed over. Pieces that arrive
// while the event loop is still busy with the previous delivery go out
// together in one event: nothing waits that could have been shown, and a
// fast stream is not slowed to one page call per network read.
struct StreamHandle {
  std::atomic<bool> aborted{false};
  std::mutex mu;
  std::string data;
  const char* end_kind = nullptr;  // "end" or "error" once the stream is over
  std::string end_text;
  bool scheduled = false;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<StreamHandle>> map;
};

Registry& registry() {
  static Registry r;
  return r;
}

// At most this much text goes to the page in one event, and the next part
// of a longer backlog one frame later: the page reads an event in one go,
// and megabytes at once (a fast provider while the loop was busy), or a
// queue of events, would hold up its other work (command answers) as long.
constexpr std::size_t kEventBytes = 64 * 1024;
constexpr auto kEventGap = std::chrono::milliseconds(16);

// Runs on the event-loop thread, where api_abort runs too, so nothing queued
// before an abort reaches the page after it.
void deliver(App& app, const std::shared_ptr<StreamHandle>& h, const std::string& id) {
  std::string data, end_text;
  const char* end_kind = nullptr;
  bool more = false;
  {
    std::lock_guard lk(h->mu);
    if (h->aborted.load()) {
      h->data.clear();
      h->scheduled = false;
      return;
    }
    if (h->data.size() > kEventBytes) {
      // Cut before a character's continuation bytes: each event is UTF-8.
      std::size_t cut = kEventBytes;
      while (cut > 0 && (static_cast<unsigned char>(h->data[cut]) & 0xC0) == 0x80) --cut;
      data = h->data.substr(0, cut);
      h->data.erase(0, cut);
      more = true;
    } else {
      data.swap(h->data);
      end_kind = h->end_kind;
      end_text.swap(h->end_text);
      h->end_kind = nullptr;
      h->scheduled = false;
    }
  }
  if (more) app.rt.after(kEventGap, [&app, h, id] { app.ui.post([&app, h, id] { deliver(app, h, id); }); });
  auto send = [&](const char* kind, std::string& text) {
    nlohmann::ordered_json ev;
    ev["id"] = id;
    ev["kind"] = kind;
    ev["text"] = std::move(text);
    app.events.emit("api-stream", ev);
  };
  if (!data.empty()) send("data", data);
  if (end_kind) send(end_kind, end_text);
}

void emit_api_stream(App& app, const std::shared_ptr<StreamHandle>& h, const std::string& id,
                     const char* kind, std::string text) {
  bool post = false;
  {
    std::lock_guard lk(h->mu);
    if (std::string_view(kind) == "data") {
      h->data += text;
    } else {
      h->end_kind = kind;
      h->end_text = std::move(text);
    }
    post = !h->scheduled;
    h->scheduled = true;
  }
  if (post) app.ui.post([&app, h, id] { deliver(app, h, id); });
}

void forget(const std::string& id, const std::shared_ptr<StreamHandle>& h) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.map.find(id);
  if (it != r.map.end() && it->second == h) r.map.erase(it);
}

struct RelayJob {
  std::string id;
  std::string base_url;
  std::string key;
  std::string body;
};

void api_stream_task(App& app, std::shared_ptr<StreamHandle> h, RelayJob job, std::stop_token stop) {
  auto emit = [&](const char* kind, std::string text) { emit_api_stream(app, h, job.id, kind, std::move(text)); };
  auto done = [&] { forget(job.id, h); };
  auto client = api_http_client(false);
  auto auth = bearer_value(job.key);
  if (!client || !auth) {
    emit("error", redact_key("连不上 " + job.base_url + "：" + (client ? auth.error() : client.error()), job.key));
    return done();
  }
  HttpRequest req;
  req.method = "POST";
  req.url = api_endpoint_url(job.base_url, "chat/completions");
  req.headers = {{"Authorization", *auth}, {"Content-Type", "application/json"}};
  req.body = std::move(job.body);
  // A provider that takes the request and never answers is bounded like a stalled piece.
  req.head_timeout = api_timings().piece;
  req.idle_timeout = api_timings().piece;

  long status = 0;
  std::string pending;   // the start of a character still to come
  std::string err_body;  // a refusal's body, read whole
  HttpHandlers hs;
  hs.on_head = [&](const HttpResponseHead& head) {
    status = head.status;
    return true;
  };
  hs.on_data = [&](const char* d, std::size_t n) {
    if (h->aborted.load()) return false;
    if (status < 200 || status > 299) {
      if (err_body.size() < (1u << 20)) err_body.append(d, std::min<std::size_t>(n, (1u << 20) - err_body.size()));
      return true;
    }
    pending.append(d, n);
    std::size_t k = utf8_sendable(pending);
    if (k > 0) {
      emit("data", utf8_lossy(std::string_view(pending).substr(0, k)));
      pending.erase(0, k);
    }
    return true;
  };
  hs.cancelled = [&] { return h->aborted.load() || stop.stop_requested(); };
  auto r = client->stream(req, hs);

  if (h->aborted.load()) return;  // api_abort took the entry; the page settled itself
  if (!r && r.error().kind == HttpErrorKind::Cancelled) return done();  // shutting down
  if (!r && !r.error().head_received) {
    emit("error", redact_key("连不上 " + job.base_url + "：" + http_error_text(r.error()), job.key));
    return done();
  }
  if (status < 200 || status > 299) {
    if (!r) err_body.clear();  // a broken read counts as no body
    emit("error", redact_key(api_error_text(status, err_body), job.key));
    return done();
  }
  if (!r) {
    if (r.error().kind == HttpErrorKind::IdleTimeout) emit("error", "API 超过 5 分钟没有响应");
    else emit("error", redact_key("连接中断：" + http_error_text(r.error()), job.key));
    return done();
  }
  // A character that never finished is dropped with the end.
  emit("end", "");
  done();
}

CmdResult api_stream(CallContext& c, Args& a) {
  auto req_id = a.str("reqId");
  auto provider = a.str("provider");
  auto model = a.str("model");
  auto body = a.object("body");
  if (!a.ok()) return args_failed(a);

  std::vector<Provider> list = load_providers();
  auto it = std::find_if(list.begin(), list.end(), [&](const Provider& p) { return p.id == provider; });
  if (it == list.end()) return std::unexpected(std::string("找不到这个 API 配置，可能已经删除"));
  if (is_blank(it->key)) return std::unexpected(it->name + " 还没填 API Key");

  body["model"] = model.empty() ? it->model : model;
  body["stream"] = true;
  RelayJob job{req_id, it->base_url, it->key,
               body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};

  auto h = std::make_shared<StreamHandle>();
  {
    // In the registry before the task can end and remove itself.
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.map[req_id] = h;
  }
  App& app = c.app;
  app.rt.spawn([&app, h, job = std::move(job)](std::stop_token stop) mutable {
    api_stream_task(app, h, std::move(job), stop);
  });
  return nullptr;
}

CmdResult api_abort(CallContext&, Args& a) {
  auto req_id = a.str("reqId");
  if (!a.ok()) return args_failed(a);
  std::shared_ptr<StreamHandle> h;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.map.find(req_id);
    if (it == r.map.end()) return nullptr;
    h = std::move(it->second);
    r.map.erase(it);
  }
  h->aborted.store(true);
  return nullptr;
}

}  // namespace

void abort_api_streams() {
  std::map<std::string, std::shared_ptr<StreamHandle>> all;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    all.swap(r.map);
  }
  for (auto& [id, h] : all) h->aborted.store(true);
}

namespace {

CmdResult api_list(CallContext&, Args&) {
  OJson arr = OJson::array();
  for (auto& p : load_providers()) arr.push_back(provider_json(p));
  return arr;
}

CmdResult api_save(CallContext&, Args& a) {
  auto list = a.custom<std::vector<Provider>>(
      "list", [](const Json& j) { return providers_from_json(j); });
  if (!a.ok()) return args_failed(a);
  if (auto r = save_providers(list); !r) return std::unexpected(r.error());
  return nullptr;
}

CmdResult api_models(CallContext& c, Args& a) {
  auto base = a.str("baseUrl");
  auto key = a.str("key");
  if (!a.ok()) return args_failed(a);
  auto ids = list_provider_models(base, key, c.stop);
  if (!ids) return std::unexpected(ids.error());
  return OJson(*ids);
}

}  // namespace

void register_apis_commands(CommandTable& t) {
  t.add("api_list", RunKind::Immediate, api_list);
  t.add("api_save", RunKind::Immediate, api_save);
  t.add("api_stream", RunKind::Immediate, api_stream);
  t.add("api_abort", RunKind::Immediate, api_abort);
  t.add("api_models", RunKind::Task, api_models);
}

}  // namespace sx
