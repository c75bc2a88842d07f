// Cue sheet parser: keywords, FILE names, track types, index rules, damaged times.
#include <gtest/gtest.h>

#include "cdrom/disc_image.h"
#include "disc_test_util.h"

using corvael_test::TempDir;
using corvael_test::write_file;

// One sheet mixes valid lines with lines the parser has to drop, so a rule that leaks shows up as
// a wrong field in the table below.
TEST(CueSheet, ParsesTracksTypesAndIndexRules) {
  TempDir dir;
  // Both files must exist, because the test also checks the present flag.
  write_file(dir.file("a.bin"), std::string(2352, '\0'));
  write_file(dir.file("b.bin"), std::string(2352, '\0'));
  write_file(dir.file("s.cue"),
             "REM made by hand\r\n"
             "  track 09 mode2/2352\r\n"           // before any FILE: lost
             "    index 01 00:00:00\r\n"
             "file a.bin binary\r\n"               // unquoted name, lower-case keywords
             "  track 01 mode2/2336\r\n"
             "    PREGAP 00:01:00\r\n"
             "    INDEX 01 00:00:05\r\n"
             "    PREGAP 00:05:00\r\n"             // after INDEX 01: ignored
             "    POSTGAP 00:00:10\r\n"
             "FILE \"b.bin\" BINARY\r\n"
             "  TRACK 02 MODE1/2048\r\n"
             "    POSTGAP 00:00:20\r\n"            // before INDEX 01: ignored
             "    INDEX 00 00:00:01\r\n"
             "    INDEX 01 00:02:00\r\n"
             "    INDEX 02 00:03:00\r\n"           // ignored
             "  TRACK 03 MODE2\r\n"
             "    INDEX 01 01:00:00\r\n"
             "  TRACK 04 AUDIO\r\n"
             "    INDEX 01 02:00:00");             // last line without newline
  CueSheet s = parse_cue_sheet(dir.file("s.cue"));
  ASSERT_TRUE(s.opened);
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].name, "a.bin");
  EXPECT_TRUE(s.files[0].binary && s.files[0].present);
  // Four tracks, not five: track 09 came before any FILE and is gone. Stopping here on a mismatch
  // also keeps the loop below from indexing past the end.
  ASSERT_EQ(s.tracks.size(), 4u);
  struct {
    int number;
    bool audio, mode1;
    uint32_t file, index1, index0, pregap, postgap, size;
    // Tells an INDEX 00 at time 0 from a missing one, since index0 is 0 in both cases.
    bool has0;
  } want[] = {
      {1, false, false, 0, 5, 0, 75, 10, 2336, false},
      {2, false, true, 1, 150, 1, 0, 0, 2048, true},
      {3, false, false, 1, 4500, 0, 0, 0, 0, false},
      {4, true, false, 1, 9000, 0, 0, 0, 2352, false},
  };
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const CueTrack& t = s.tracks[i];
    EXPECT_EQ(t.number, want[i].number);
    EXPECT_EQ(t.audio, want[i].audio);
    EXPECT_EQ(t.mode1, want[i].mode1);
    EXPECT_EQ(t.file_index, want[i].file);
    EXPECT_EQ(t.index1, want[i].index1);
    EXPECT_EQ(t.index0, want[i].index0);
    EXPECT_EQ(t.has_index0, want[i].has0);
    EXPECT_EQ(t.pregap, want[i].pregap);
    EXPECT_EQ(t.postgap, want[i].postgap);
    EXPECT_EQ(t.sector_size, want[i].size);
  }
  // Ignored lines are dropped silently; they don't count as damage.
  EXPECT_TRUE(s.error.empty());
}

// Only the FILE command opens a file: CDTEXTFILE and titles containing "FILE" are other lines,
// and they must not close the open track either.
TEST(CueSheet, OnlyTheFileCommandIsAFileLine) {
  TempDir dir;
  write_file(dir.file("game.bin"), std::string(2352 * 4, '\0'));
  write_file(dir.file("s.cue"),
             "CDTEXTFILE \"game.cdt\"\n"
             "TITLE \"PROFILE of a game\"\n"
             "FILE \"game.bin\" BINARY\n"
             "  TRACK 01 MODE2/2352\n"
             "    TITLE \"FILE\"\n"
             "    REM FILE notes here\n"
             "    INDEX 01 00:00:00\n");
  CueSheet s = parse_cue_sheet(dir.file("s.cue"));
  // A second entry here would mean that CDTEXTFILE, a title or a remark was taken for a FILE line.
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, "game.bin");
  ASSERT_EQ(s.tracks.size(), 1u);
  DiscImage img;
  disc_image_init(&img);
  // Opening the image as well shows that INDEX 01, which follows the TITLE and REM lines, still
  // reached track 1.
  EXPECT_TRUE(disc_image_open(&img, dir.file("s.cue")));
  disc_image_destroy(&img);
}

TEST(CueSheet, OutOfRangeTimesMakeTheSheetDamaged) {
  // Each entry breaks one limit: seconds stop at 59, frames at 74 and minutes at 99, and no part
  // may be negative.
  const char* lines[] = {"INDEX 01 00:60:00", "INDEX 01 00:00:75", "INDEX 01 -1:00:00",
                         "PREGAP 00:02:-1", "INDEX 00 100:00:00"};
  for (const char* bad : lines) {
    SCOPED_TRACE(bad);
    TempDir dir;
    write_file(dir.file("d.bin"), std::string(2352 * 4, '\0'));
    write_file(dir.file("d.cue"),
               std::string("FILE \"d.bin\" BINARY\n  TRACK 01 MODE2/2352\n    ") + bad +
                   "\n    INDEX 01 00:00:00\n");
    CueSheet s = parse_cue_sheet(dir.file("d.cue"));
    EXPECT_NE(s.error.find("line 3:"), std::string::npos) << s.error;
    DiscImage img;
    disc_image_init(&img);
    EXPECT_FALSE(disc_image_open(&img, dir.file("d.cue")));
    disc_image_destroy(&img);
  }
}

// Typos in a sheet are named with their line (and the command meant, when one is a letter
// away); CD-TEXT fields that dumpers write are no typos.
TEST(CueSheet, TyposAreNamedWithTheirLine) {
  struct Case {
    const char* line;
    const char* error;  // empty: the sheet is fine
  } cases[] = {
      {"TRAK 01 MODE2/2352", "line 2: unknown cue command TRAK (did you mean TRACK?)"},
      {"TRACK 01 MODE9/1234",
       "line 2: the track type MODE9/1234 is not AUDIO, MODE1/2048, MODE1/2352, MODE2/2336 or MODE2/2352"},
      {"TRACK 01 MODE2/2352\n  INDXE 01 00:00:00", "line 3: unknown cue command INDXE (did you mean INDEX?)"},
      {"TRACK 01 MODE2/2352\n  SPEED 2", "line 3: unknown cue command SPEED"},
      {"TRACK 01 MODE2/2352\n  SONGWRITER \"x\"\n  FLAGS DCP", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    write_file(dir.file("d.bin"), std::string(2352 * 4, '\0'));
    const std::string text = std::string("FILE \"d.bin\" BINARY\n  ") + c.line + "\n    INDEX 01 00:00:00\n";
    write_file(dir.file("d.cue"), text);
    const CueSheet s = parse_cue_sheet(dir.file("d.cue"));
    EXPECT_EQ(s.error, c.error);
    DiscImage img;
    disc_image_init(&img);
    // The image must open exactly when no error is expected.
    EXPECT_EQ(disc_image_open(&img, dir.file("d.cue")), c.error[0] == 0);
    disc_image_destroy(&img);
    // Naming a typo must not rewrite the user's sheet.
    EXPECT_EQ(corvael_test::read_text(dir.file("d.cue")), text);
  }
}

TEST(CueSheet, ResolvesBackslashesAndCaseDifferences) {
  TempDir dir;
  std::string sub = dir.file("Sub");
  ASSERT_EQ(0, system(("mkdir -p '" + sub + "'").c_str()));
  write_file(sub + "/Track01.BIN", "x");
  // The backslash acts as a directory separator, as in sheets written on Windows.
  EXPECT_EQ(resolve_cue_file_path(dir.path(), "Sub\\Track01.BIN"), sub + "/Track01.BIN");
  // The result carries the name as it is spelled on disk, not as the sheet spells it.
  EXPECT_EQ(resolve_cue_file_path(dir.path(), "Sub/TRACK01.bin"), sub + "/Track01.BIN");
  // Not found: the candidate comes back unchanged.
  EXPECT_EQ(resolve_cue_file_path(dir.path(), "Sub/none.bin"), sub + "/none.bin");
}

// Case is ignored and only the last dot of the final path component counts, so a.b.chd matches
// .CHD. A name that merely starts with a dot, such as /x/.cue, has no extension, nor does a path
// ending in a slash. The extension must match in full: .cue2 is not .cue.
TEST(CueSheet, PathHasExtension) {
  struct {
    const char* path;
    const char* ext;
    bool want;
  } cases[] = {
      {"/x/Game.CUE", ".cue", true}, {"game.cue", ".chd", false}, {"/x/.cue", ".cue", false},
      {"/x/dir.cue/", ".cue", false}, {"a.b.chd", ".CHD", true}, {"..", ".", false},
      {"game.cue2", ".cue", false},   {"noext", ".cue", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_has_extension(c.path, c.ext), c.want) << c.path;
}
