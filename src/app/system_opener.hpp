#pragma once
// The desktop's own handlers: xdg-open for links and files, the file
// manager's ShowItems over the session bus for showing a file in its folder.
#include <chrono>
#include <optional>
#include <string>

#include "app/ui_iface.hpp"

namespace sx {

class SystemOpener : public Opener {
 public:
  std::optional<std::string> open(const std::string& target) override;
  std::optional<std::string> reveal(const std::string& path) override;

  // The file manager gets this long to answer before the folder is opened
  // instead.
  std::chrono::milliseconds bus_timeout{5000};
};

}  // namespace sx
