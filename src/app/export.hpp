#pragma once
#include <optional>
#include <stop_token>
#include <string>

#include "app/dispatcher.hpp"

namespace sx {

// The name the save dialog proposes for a picture: a copied file keeps its own
// extension under the page's name.
std::string suggested_image_name(const std::string& file_name, const std::string& src_path);

// The bodies of save_image_file and save_text_file: the path saved to, null
// when the dialog was cancelled, or the error text.
CmdResult save_image_file_with(Dialogs& dialogs, const std::string& file_name, const std::string& data_url,
                               const std::optional<std::string>& src_path, std::stop_token stop);
// `title` names the save dialog; without one it reads "保存代码".
CmdResult save_text_file_with(Dialogs& dialogs, const std::string& file_name, const std::string& content,
                              std::stop_token stop, const std::optional<std::string>& title = std::nullopt);

}  // namespace sx
