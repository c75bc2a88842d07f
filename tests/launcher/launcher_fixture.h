// Launcher tests run in a temporary working directory (the model reads and writes the remembered
// choices there) with a private program directory "prog" inside it, and build the model from the
// host's real configuration.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/launcher_host.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "support/test_support.h"

namespace launcher_test {

struct Cwd {
  corvael_test::TempDir dir;
  std::string old;
  std::filesystem::path program_dir = std::filesystem::path(dir.path()) / "prog";
  Cwd() {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    std::filesystem::create_directories(program_dir);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
    remembered_choice_program_dir(program_dir.c_str());
  }
  ~Cwd() {
    remembered_choice_program_dir(nullptr);
    EXPECT_EQ(chdir(old.c_str()), 0);
  }
  std::string at(const std::string& rel) const { return (std::filesystem::path(dir.path()) / rel).string(); }
};

inline LauncherHostConfig host_config(int players = 1, int hotkey_action = -1, int hotkey_button = -1) {
  LauncherHostInputs in;
  in.game_title = "Tollivant";
  in.players = players;
  in.hotkey_action = hotkey_action;
  in.hotkey_button = hotkey_button;
  LauncherHostConfig cfg;
  build_launcher_host_config(&cfg, in);
  return cfg;
}

inline std::unique_ptr<LauncherModel> model_of(const LauncherHostConfig& cfg, const LauncherSettings* s = nullptr,
                                               const char* content = nullptr) {
  auto m = std::make_unique<LauncherModel>();
  init_launcher_model(m.get(), s, &cfg, content);
  return m;
}

}  // namespace launcher_test
