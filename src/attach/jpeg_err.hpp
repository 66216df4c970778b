#pragma once
// libjpeg reports errors by calling back; this turns them into a jump back
// to the caller with the library's message kept.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace sx::jpeg {

struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

inline void error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorJump*>(cinfo->err);
  e->mgr.format_message(cinfo, e->msg);
  std::longjmp(e->jump, 1);
}

inline void no_message(j_common_ptr) {}

// Points the codec at `e`; warnings are not printed.
inline jpeg_error_mgr* install(ErrorJump& e) {
  jpeg_error_mgr* m = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = error_exit;
  e.mgr.output_message = no_message;
  e.msg[0] = 0;
  return m;
}

}  // namespace sx::jpeg
