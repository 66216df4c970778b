#pragma once
// The bodies of the attachment commands, with their loader options open to
// tests.
#include <stop_token>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "attach/attachment.hpp"

namespace sx {

// A file-dialog pattern matching the extension in any letter case.
std::string any_case_pattern(const std::string& ext);

CmdResult load_attachment_list(App& app, std::vector<std::string> paths, std::stop_token stop,
                               const LoadOptions& opt);
CmdResult pick_attachment_list(App& app, std::stop_token stop, const LoadOptions& opt);

}  // namespace sx
