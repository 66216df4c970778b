#pragma once
// Starting a program that outlives the call: handlers the desktop keeps
// (a browser, a file manager) must not die with us or be waited for.
#include <optional>
#include <string>
#include <vector>

namespace sx {

// Starts `program` (a path, or a name looked up in PATH) with `args` in a
// session of its own, standard streams on /dev/null. Returns the error text
// when it could not be started; its exit is collected in the background.
std::optional<std::string> spawn_detached(const std::string& program,
                                          const std::vector<std::string>& args);

}  // namespace sx
