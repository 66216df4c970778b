// Every suite here runs with a home and data folder of its own, so nothing
// reads or writes the user's real catalog or settings.
#include <gtest/gtest.h>

#include <memory>

#include "support/test_app.hpp"

namespace {

class OwnFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp_ = std::make_unique<sx::test::TempDir>();
    home_ = std::make_unique<sx::test::ScopedEnv>("HOME", (*tmp_ / "home").string());
    xdg_ = std::make_unique<sx::test::ScopedEnv>("XDG_DATA_HOME", (*tmp_ / "xdg").string());
  }
  void TearDown() override {
    xdg_.reset();
    home_.reset();
    tmp_.reset();
  }

 private:
  std::unique_ptr<sx::test::TempDir> tmp_;
  std::unique_ptr<sx::test::ScopedEnv> home_, xdg_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new OwnFolders);

}  // namespace
