#pragma once
// A game folder with a "translations" directory of TOML files, loaded through init_translation
// with what the loader printed kept; the translation state and the switches it reads from the
// environment are reset around every test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "modrt/xlate.h"
#include "support/test_support.h"

namespace xlate_test {

class GameFolder {
 public:
  const std::string& base() const { return dir_.path(); }
  std::string translations() const { return dir_.file("translations"); }
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(translations());
    ASSERT_TRUE(corvael_test::write_file(translations() + "/" + name, text));
  }

 private:
  corvael_test::TempDir dir_;
};

class XlateTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_LE", "PSX_XLATE_ALLOW_NUL"}) unsetenv(v);
    reset_translation();
  }
  void TearDown() override {
    for (const char* v : {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_LE", "PSX_XLATE_ALLOW_NUL"}) unsetenv(v);
    reset_translation();
  }
  // init_translation with the folder; returns standard error.
  std::string init(const char* language) {
    testing::internal::CaptureStderr();
    init_translation(folder.base().c_str(), language);
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
  }
  std::string set_language(const char* language) {
    testing::internal::CaptureStderr();
    set_translation_language(language);
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
  }
  std::string debug(const char* sub, int size = 1 << 20) {
    std::vector<char> buffer(size_t(size) + 1, 0);
    const int n = xlate_debug_command(sub, buffer.data(), size);
    return std::string(buffer.data(), size_t(n < 0 ? 0 : (n < size ? n : size - 1)));
  }
  GameFolder folder;
};

}  // namespace xlate_test
