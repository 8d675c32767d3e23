// Test main for suites with real Qt widgets: the offscreen platform unless another is chosen, and
// a home folder of the test's own, so nothing touches the user's settings or documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "qt_test_support.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path home =
      fs::temp_directory_path() / ("voxa_qt_test_" + std::to_string(std::random_device()()));
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  voxa::testing::fakeHome() = home.string();
  int status = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
