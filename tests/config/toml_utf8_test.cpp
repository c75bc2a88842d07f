// Every TOML reader refuses a file that is not UTF-8 text before the TOML library sees it (its
// report of such a byte inside a literal string reads past its buffer), naming the byte; UTF-8
// text, multi-byte characters included, reads as before.
#include <gtest/gtest.h>

#include <string>

#include "config/game_config.h"
#include "config/game_options.h"
#include "config/program_profile.h"
#include "config/user_settings.h"
#include "config_fixture.h"

namespace {

template <typename F>
std::string error_of(F&& read) {
  try {
    read();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

TEST(TomlUtf8, ReadersRefuseTextThatIsNotUtf8) {
  cfgtest::Project p;
  const std::string good_game = "[game]\nname = 'T\xC3\xB6llivant \xE6\x97\xA5 \xF0\x9F\x8E\xAE'\nexe = \"GAME.BIN\"\n"
                                "load_address = \"80010000\"\ntext_size = \"0x1000\"\n[recompiler]\nseeds = \"s.txt\"\n";
  struct Case {
    const char* what;
    std::string text;
    const char* byte;  // expected "byte N (0xXX, line L)"
  } cases[] = {
      {"stray continuation byte in a literal key", "o_.'/games/gam\x9As'%\n", "byte 14 (0x9A, line 1)"},
      {"lead byte without its continuation", "[[option]]\nname = '\xD1\xD8'\n", "byte 19 (0xD1, line 2)"},
      {"sequence cut by the end of the file", "name = '\xE6\x97", "byte 8 (0xE6, line 1)"},
      {"overlong form of '/'", "name = \"\xC0\xAF\"\n", "byte 8 (0xC0, line 1)"},
      {"UTF-16 surrogate", "name = \"\xED\xA0\x80\"\n", "byte 8 (0xED, line 1)"},
  };
  for (const Case& c : cases) {
    const std::string path = p.write(c.text);
    for (const std::string& e :
         {error_of([&] { read_game_config(path); }), error_of([&] { read_game_options(path); }),
          error_of([&] { read_program_profile(path); })}) {
      EXPECT_NE(e.find(path), std::string::npos) << c.what << ": " << e;
      EXPECT_NE(e.find(std::string(c.byte) + " is not UTF-8 text"), std::string::npos) << c.what << ": " << e;
    }
    EXPECT_TRUE(read_user_settings(path).parse_failed) << c.what;
  }
  GameConfig g = read_game_config(p.write(good_game));
  EXPECT_EQ(g.name, "T\xC3\xB6llivant \xE6\x97\xA5 \xF0\x9F\x8E\xAE");
  EXPECT_FALSE(read_user_settings(p.write("[video]\n# \xC3\xBC\n")).parse_failed);
}
