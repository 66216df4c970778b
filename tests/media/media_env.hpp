/*
 * Points HOME and the XDG data and config variables, plus the works folder override, at one
 * temporary tree for as long as a MediaDirs lives.
 */
#pragma once
// A data folder, home, pictures folder and works folder of the test's own.
#include <fstream>

#include "imagegen/engine_slot.hpp"
#include "support/test_app.hpp"

namespace sx::test {

struct MediaDirs {
  TempDir tmp;
  // Initialized in declaration order: home before pictures, and both before the variables below.
  // The data, works and pictures folders are named here but not created.
  std::filesystem::path home = tmp / "home", data = tmp / "data", cfg = tmp / "cfg",
                        works = tmp / "works", pictures = home / "Pictures";
  ScopedEnv e_home{"HOME", home.string()};
  ScopedEnv e_data{"XDG_DATA_HOME", data.string()};
  ScopedEnv e_cfg{"XDG_CONFIG_HOME", cfg.string()};
  MediaDirs() {
    std::filesystem::create_directories(cfg);
    std::filesystem::create_directories(home);
    std::ofstream(cfg / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                             "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
    set_works_dir_override(works.string());
  }
  ~MediaDirs() { set_works_dir_override(""); }
};

}  // namespace sx::test
