#pragma once
// The one-click install of sd-server: the first Linux package of the
// stable-diffusion.cpp releases, downloaded over the release sources,
// checked, unpacked into engines/sd and recorded.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/install.hpp"
#include "imagegen/sd_engine_record.hpp"

namespace sx {

struct App;

inline constexpr const char* kSdRepo = "leejet/stable-diffusion.cpp";
inline constexpr const char* kSdProgressId = "sdengine";

// The first asset whose lower-cased name begins "sd-", ends ".zip", holds
// every required word and none of the excluded ones.
std::optional<Asset> find_sd_asset(const std::vector<Asset>& assets, const std::vector<std::string>& required,
                                   const std::vector<std::string>& excluded);

// The release and package for the backend: the Vulkan build unless the
// backend is "cpu", else the x86-64 CPU build; releases in list order.
std::expected<EnginePackage, std::string> choose_sd_package(const std::vector<Release>& releases,
                                                            const std::string& backend);

// The options' repo is replaced by the stable-diffusion.cpp repository.
std::expected<ImgEngine, std::string> install_sd_engine(App& app, const Settings& s, const NetStatus& net,
                                                        const Hardware& hw, const CancelFlag& cancel,
                                                        std::stop_token stop, EngineInstallOptions opt = {});

// The body of the install_image_engine command.
std::expected<ImgEngine, std::string> install_image_engine(App& app, std::stop_token stop,
                                                           const EngineInstallOptions& opt = {});

}  // namespace sx
