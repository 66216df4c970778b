#pragma once
// Calling the library commands the way the dispatcher does.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "support/test_app.hpp"

namespace sx::test {

inline const CommandTable& library_commands() {
  static const CommandTable t = [] {
    CommandTable t;
    register_library_commands(t);
    return t;
  }();
  return t;
}

inline CmdResult call_library(TestApp& ta, const std::string& name, const Json& args) {
  CallContext c{ta.app, {}, {}};
  Args a(name, args);
  return library_commands().find(name)->fn(c, a);
}

}  // namespace sx::test
