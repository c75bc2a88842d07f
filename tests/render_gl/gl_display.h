#pragma once
// A private Xvfb for the GL tests of one test program: started on first use with Mesa's software
// rasteriser selected, stopped when the program ends. Under CI a missing Xvfb fails the test;
// elsewhere the test skips, saying what is missing.
#include <string>

// True when an X display for GL is up; otherwise `why` says what is missing.
bool gl_test_display(std::string* why);

// Skips (or, under CI, fails) the current test when no display can be had.
#define GL_TEST_REQUIRE_DISPLAY()                                        \
  do {                                                                   \
    std::string why_;                                                    \
    if (!gl_test_display(&why_)) {                                       \
      if (std::getenv("CI")) FAIL() << why_;                             \
      GTEST_SKIP() << why_;                                              \
    }                                                                    \
  } while (0)
