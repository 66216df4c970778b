// sarvenix-pdftext: reads a PDF on standard input and writes the text of its
// pages, in page order, on standard output. The PDF library runs here, in a
// process of its own, so a crash or a hang on a strange file ends only this
// process; the program that started it sets a time limit and kills it.
//
// Exit 0: the text follows. Exit 3: the document could not be read; a short
// explanation follows instead. Anything else is an abnormal end.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

bool write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int fail(const std::string& why) {
  write_all(why.data(), why.size());
  return 3;
}

void keep_last_message(const std::string& msg, void* closure) {
  *static_cast<std::string*>(closure) = msg;
}

}  // namespace

int main(int argc, char** argv) {
  // Dies with the program that started it; the parent's id comes as the
  // argument, so a parent gone before the request took effect is noticed too.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc > 1 && std::to_string(getppid()) != argv[1]) return 2;

  // A document that makes the library allocate without end fails here
  // instead of pushing the desktop into swap.
  // (Address-sanitizer builds reserve far more address space up front.)
#ifndef __SANITIZE_ADDRESS__
  rlimit lim{4ull << 30, 4ull << 30};
  setrlimit(RLIMIT_AS, &lim);
#endif

  std::vector<char> data;
  char buf[1 << 16];
  while (true) {
    ssize_t k = ::read(0, buf, sizeof buf);
    if (k < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    if (k == 0) break;
    data.insert(data.end(), buf, buf + k);
  }

  std::string last_message;
  poppler::set_debug_error_function(keep_last_message, &last_message);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) return fail(last_message.empty() ? "无法打开这个文档" : last_message);
  if (doc->is_locked()) return fail("文档有密码保护");

  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array text =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    if (!write_all(text.data(), text.size())) return 2;
    if (i + 1 < pages && !write_all("\n", 1)) return 2;
  }
  return 0;
}
