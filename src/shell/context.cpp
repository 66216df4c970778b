#include <random>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace sx::shell {

namespace {

std::string mime_of(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.ends_with(s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string random_token() {
  std::random_device rd;
  const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() % 16];
  return t;
}

}  // namespace

const ShellContext::File* ShellContext::find(std::string_view path) const {
  for (auto& [p, f] : files)
    if (p == path) return &f;
  return nullptr;
}

std::optional<ShellContext> build_shell_context(std::string* error) {
  ShellContext c;
  for (const EmbeddedFile* f = kEmbeddedFiles; f->path; ++f)
    c.files.push_back({f->path, {f->data, f->size, mime_of(f->path)}});
  if (!c.find("index.html")) {
    if (error) *error = "the embedded page has no index.html";
    return std::nullopt;
  }
  // Scripts, styles and workers only from our own scheme; no inline scripts
  // or handlers; no frames; the page talks over HTTP only to the local
  // engines (the configuration feed is fetched natively).
  std::string connect = "'self' http://127.0.0.1:* http://localhost:*";
  c.csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
          "img-src 'self' data: blob: http://127.0.0.1:*; media-src 'self' data: blob:; "
          "font-src 'self' data:; worker-src 'self'; connect-src " + connect +
          "; frame-src 'none'; child-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";
  // A previewed page is the model's own HTML and script: it runs in a view
  // of its own (preview_view.cpp), sandboxed with an opaque origin, may use the web, and reaches neither our scheme
  // (no 'self', no scheme source) nor the local engines.
  c.preview_csp = "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https: data: blob:; "
                  "style-src 'unsafe-inline' https: data: blob:; img-src https: http: data: blob:; "
                  "font-src https: data:; media-src https: data: blob:; connect-src https:; "
                  "worker-src blob:; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                  "sandbox allow-scripts allow-modals allow-forms allow-pointer-lock";
  c.token = random_token();
  return c;
}

}  // namespace sx::shell
