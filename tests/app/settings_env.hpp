/*
 * Gives a test its own home and data folder by setting environment variables, so the code under
 * test finds these and not the user's. Make the object before anything that reads the environment,
 * and keep it for the whole test.
 */
#pragma once
// The surroundings the settings tests share: a data folder and a home folder
// of their own, and known download-node pairs.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/child.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"

namespace sx::test {

// Members are built from the top down: tmp comes first, the paths are made from it, and the
// variables take those paths.
struct SettingsEnv {
  TempDir tmp;
  std::filesystem::path home = tmp / "home";
  std::filesystem::path xdg = tmp / "xdg";
  std::filesystem::path data = xdg / "Sarvenix";
  std::filesystem::path file = data / "settings.json";
  std::filesystem::path broken = data / "settings.broken.json";
  ScopedEnv e_home{"HOME", home.string()};
  ScopedEnv e_xdg{"XDG_DATA_HOME", xdg.string()};
  ScopedEnv b1{"SARVENIX_BUILTIN_NODE_1", "https://b1.test"};
  ScopedEnv b2{"SARVENIX_BUILTIN_NODE_2", "https://b2.test"};
  ScopedEnv r1{"SARVENIX_RETIRED_NODE_1", "https://r1.test"};
  ScopedEnv r2{"SARVENIX_RETIRED_NODE_2", "https://r2.test"};

  SettingsEnv() {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(home);
  }
  // Makes the folder again in case the test removed it.
  void write(const std::string& text) const {
    std::filesystem::create_directories(data);
    ASSERT_TRUE(write_file_direct(file, text));
  }
  // A file that can't be read gives nullopt, the same as a missing one.
  std::optional<std::string> read(const std::filesystem::path& p) const {
    auto t = read_file(p);
    if (!t) return std::nullopt;
    return *t;
  }
  std::optional<std::string> content() const { return read(file); }
};

}  // namespace sx::test
