#pragma once
// Fetching a new version's package into a private folder.
#include <expected>
#include <filesystem>
#include <string>

#include "download/downloader.hpp"

namespace sx {

struct App;

// The file name an update address saves to.
std::string update_file_name(const std::string& url);
// An address the update may come from: https, or http to a loopback host.
bool update_url_allowed(const std::string& url);
// The update folder ("update" in the user's cache folder), created
// owner-only; an error text when it exists but is not ours alone.
std::expected<std::filesystem::path, std::string> update_folder();

std::expected<std::string, std::string> download_update(App& app, const std::string& url,
                                                        const DownloadTiming& timing = {});

// The same, for a package that will be handed to the user to run: the offer
// must state its SHA-256 (64 hex digits), checked before the path is given
// out; a package that does not match is deleted.
std::expected<std::string, std::string> download_update_checked(App& app, const std::string& url,
                                                                const std::string& sha256,
                                                                const DownloadTiming& timing = {});

}  // namespace sx
