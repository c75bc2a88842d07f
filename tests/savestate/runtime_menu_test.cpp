// The in-game menu model, the standard settings definition and its software drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "savestate/runtime_menu.h"

namespace {

// Values keyed by item key; actions are counted; an optional message set from inside set value.
struct Owner {
  // A key with no entry here is a value the menu cannot read; the getter then reports failure
  // instead of a default.
  std::map<std::string, int> values;
  // Keyed by item address rather than key, so the counts stay separate even after a test sets two
  // items' keys to null.
  std::map<const RuntimeMenuItem*, int> runs;
  std::vector<int> opens;
  int after = 0;
  // Counts calls, not changes, so a test can show that a move at the limit never reaches the
  // setter.
  int sets = 0;
  // The setter passes this to the message call, so it must be set after the menu is created and
  // before own_message is used.
  RuntimeMenu* menu = nullptr;
  const char* own_message = nullptr;
  bool all_disabled = false;
};

// A std::string must not be built from a null pointer, so a keyless item falls back to its
// address, which also keeps two keyless items apart.
std::string key_of(const RuntimeMenuItem* it) { return it->key ? it->key : std::to_string(uintptr_t(it)); }

// Builds the callback table with the Owner as the user pointer. The lambdas capture nothing and
// reach all test state through that pointer, so the Owner has to outlive the menu. Arrays and
// flags not set here stay zero and can be filled in by the test before the menu is created.
RuntimeMenuDefinition definition(Owner* o, const RuntimeMenuItem* items, size_t n) {
  RuntimeMenuDefinition d{};
  d.items = items;
  d.item_count = n;
  d.user = o;
  d.platform = "psx";
  d.get_value = [](void* u, const RuntimeMenuItem* it, int* out) {
    auto* o = static_cast<Owner*>(u);
    auto f = o->values.find(key_of(it));
    // Returning 0 leaves *out untouched; the menu then formats the value as "?" and refuses to
    // change it.
    if (f == o->values.end()) return 0;
    *out = f->second;
    return 1;
  };
  d.set_value = [](void* u, const RuntimeMenuItem* it, int v) {
    auto* o = static_cast<Owner*>(u);
    ++o->sets;
    o->values[key_of(it)] = v;
    // Runs inside the menu's own change handling, so a test can check that this text is still
    // there afterwards and is not replaced by "Saved".
    if (o->own_message) runtime_menu_set_message(o->menu, o->own_message);
    return 1;
  };
  d.run_action = [](void* u, const RuntimeMenuItem* it) {
    ++static_cast<Owner*>(u)->runs[it];
    return 1;
  };
  d.is_enabled = [](void* u, const RuntimeMenuItem*) { return static_cast<Owner*>(u)->all_disabled ? 0 : 1; };
  d.after_change = [](void* u) { ++static_cast<Owner*>(u)->after; };
  d.open_changed = [](void* u, int open) { static_cast<Owner*>(u)->opens.push_back(open); };
  return d;
}

// The label repeats the key, so tests that compare labels overwrite it. The default range 0 to 1
// with step 1 suits a toggle; help and the choice fields stay null or zero until a test sets them.
RuntimeMenuItem item(const char* key, const char* path, uint32_t kind, int lo = 0, int hi = 1, int step = 1) {
  RuntimeMenuItem it{};
  it.key = key;
  it.path = path;
  it.label = key;
  it.kind = kind;
  it.minimum = lo;
  it.maximum = hi;
  it.step = step;
  return it;
}

// Flattens the rows of the current level into strings, so that order and kind can be compared in
// one check. Item rows need a key, since it is appended without a null test.
std::vector<std::string> level(RuntimeMenu* m) {
  std::vector<std::string> out;
  for (size_t i = 0; i < runtime_menu_entry_count(m); ++i) {
    char name[64];
    // A null result marks a folder row; its name is then taken from the buffer.
    const RuntimeMenuItem* it = runtime_menu_entry(m, i, name, sizeof name);
    out.push_back(it ? std::string("item:") + it->key : std::string("folder:") + name);
  }
  return out;
}

void press(RuntimeMenu* m, int b, int repeat = 0) { runtime_menu_input(m, b, 1, repeat); }

// Walks one menu from closed to closed. The three malformed paths (leading, doubled and trailing
// slash) must add neither a section nor a row, and the empty path must land in "Settings".
TEST(RuntimeMenuModel, SectionsFoldersAndBack) {
  Owner o;
  const RuntimeMenuItem items[] = {
      item("a", "A", kMenuToggle),       item("ab", "A/B", kMenuToggle), item("abc", "A/B/C", kMenuToggle),
      item("ad", "A/D", kMenuToggle),    item("e", "", kMenuToggle),     item("bad1", "/A", kMenuToggle),
      item("bad2", "A//B", kMenuToggle), item("bad3", "A/", kMenuToggle),
  };
  auto d = definition(&o, items, 8);
  RuntimeMenu* m = runtime_menu_create(&d);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(runtime_menu_section_count(m), 2u);
  EXPECT_STREQ(runtime_menu_section_name(m, 0), "A");
  EXPECT_STREQ(runtime_menu_section_name(m, 1), "Settings");

  EXPECT_EQ(runtime_menu_input(m, kMenuButtonAccept, 1, 0), 0) << "a closed menu takes only the menu button";
  press(m, kMenuButtonMenu);
  ASSERT_TRUE(runtime_menu_is_open(m));
  press(m, kMenuButtonUp);  // wraps from the first section to the last
  EXPECT_EQ(runtime_menu_current_section(m), 1u);
  // Wraps the other way, from section 1 back to 0, so the accept that follows opens "A".
  press(m, kMenuButtonDown);
  press(m, kMenuButtonAccept);
  EXPECT_EQ(level(m), (std::vector<std::string>{"item:a", "folder:B", "folder:D"}));
  press(m, kMenuButtonUp);  // wraps to the last entry
  EXPECT_EQ(runtime_menu_row_selected(m), 2u);
  // From row 2 to row 1, which is folder B.
  press(m, kMenuButtonUp);
  press(m, kMenuButtonAccept);  // enters B
  EXPECT_EQ(level(m), (std::vector<std::string>{"item:ab", "folder:C"}));
  char crumb[64];
  runtime_menu_breadcrumb(m, crumb, sizeof crumb);
  EXPECT_STREQ(crumb, "A > B");
  press(m, kMenuButtonBack);  // back to the parent with the folder's entry selected
  EXPECT_EQ(runtime_menu_row_selected(m), 1u);
  // The folder path leaves out the section name, so it is empty at the top of a section, while the
  // breadcrumb starts with "A".
  EXPECT_STREQ(runtime_menu_folder_path(m), "");
  press(m, kMenuButtonBack);  // to the section list
  EXPECT_FALSE(runtime_menu_in_section(m));
  press(m, kMenuButtonBack);  // closes
  EXPECT_FALSE(runtime_menu_is_open(m));
  // One open and one close: the refused accept and the moves between levels must not report a
  // change.
  EXPECT_EQ(o.opens, (std::vector<int>{1, 0}));
  runtime_menu_destroy(m);
}

// The path holds section S and nine folders. Eight can be entered; the ninth is refused and the
// current path must stay as it was.
TEST(RuntimeMenuModel, FolderDepthIsLimitedToEight) {
  Owner o;
  const RuntimeMenuItem items[] = {item("deep", "S/1/2/3/4/5/6/7/8/9", kMenuToggle)};
  auto d = definition(&o, items, 1);
  RuntimeMenu* m = runtime_menu_create(&d);
  ASSERT_TRUE(runtime_menu_open_section(m, "S"));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(runtime_menu_enter_folder(m, 0)) << i;
  EXPECT_FALSE(runtime_menu_enter_folder(m, 0));
  EXPECT_STREQ(runtime_menu_folder_path(m), "1/2/3/4/5/6/7/8");
  runtime_menu_destroy(m);
}

TEST(RuntimeMenuModel, ValueChanges) {
  Owner o;
  static const char* const labels[] = {"zero", "one", "three"};
  static const int32_t values[] = {0, 1, 3};
  RuntimeMenuItem choice = item("choice", "S", kMenuChoice, 0, 3);
  choice.choice_labels = labels;
  choice.choice_count = 3;
  choice.choice_values = values;
  // The range has step 0 on purpose, and "unknown" never gets a value in the Owner.
  const RuntimeMenuItem items[] = {choice, item("range", "S", kMenuRange, 0, 10, 0),
                                   item("toggle", "S", kMenuToggle), item("unknown", "S", kMenuRange, 0, 9)};
  auto d = definition(&o, items, 4);
  RuntimeMenu* m = runtime_menu_create(&d);
  o.menu = m;
  // Opens the menu as well as the section: the presses below work without the menu button, which a
  // closed menu would require.
  runtime_menu_open_section(m, "S");
  char text[96];

  o.values["choice"] = 2;  // not in the list
  runtime_menu_format_value(m, &items[0], text);
  EXPECT_STREQ(text, "?");
  // From an unlisted value the move behaves as if it started at the first entry: right gives index
  // 1 (value 1), left wraps to index 2 (value 3).
  press(m, kMenuButtonRight);
  EXPECT_EQ(o.values["choice"], 1);
  o.values["choice"] = 2;
  press(m, kMenuButtonLeft);
  EXPECT_EQ(o.values["choice"], 3);
  runtime_menu_format_value(m, &items[0], text);
  EXPECT_STREQ(text, "three");
  EXPECT_STREQ(runtime_menu_message(m), "Saved");
  // The built-in "Saved" lasts 90 ticks, half of the 180 that a message set through
  // runtime_menu_set_message gets.
  EXPECT_EQ(runtime_menu_message_ticks(m), 90);

  press(m, kMenuButtonDown);
  o.values["range"] = 9;
  press(m, kMenuButtonRight, 1);  // step 0 moves by 1, repeats allowed
  EXPECT_EQ(o.values["range"], 10);
  // Comparing the value alone would not do, because setting 10 again would also leave 10.
  const int sets = o.sets;
  press(m, kMenuButtonRight);  // at the maximum: set value is not called
  EXPECT_EQ(o.sets, sets);

  press(m, kMenuButtonDown);
  o.values["toggle"] = 0;
  press(m, kMenuButtonRight, 1);
  EXPECT_EQ(o.values["toggle"], 0) << "a toggle ignores repeats";
  o.own_message = "Own words";
  press(m, kMenuButtonAccept);
  EXPECT_EQ(o.values["toggle"], 1);
  EXPECT_STREQ(runtime_menu_message(m), "Own words");
  o.own_message = nullptr;

  press(m, kMenuButtonDown);  // no value known: "?" and no change
  runtime_menu_format_value(m, &items[3], text);
  EXPECT_STREQ(text, "?");
  EXPECT_EQ(runtime_menu_change_value(m, 1, 0, 0), 0);
  // Two choice moves, one range move and one toggle make four. The move at the maximum, the
  // ignored repeat and the item without a value must not count.
  EXPECT_EQ(o.after, 4);
  runtime_menu_destroy(m);
}

TEST(RuntimeMenuModel, DisabledItemsAreSkippedOnlyWhenAsked) {
  Owner o;
  o.all_disabled = true;
  const RuntimeMenuItem items[] = {item("x", "S", kMenuToggle), item("y", "S", kMenuToggle)};
  auto d = definition(&o, items, 2);
  // With this flag, moving looks for an enabled row. None exists here, so the search has to end
  // and leave row 0 selected.
  d.nav_flags = 1;
  RuntimeMenu* m = runtime_menu_create(&d);
  runtime_menu_open_section(m, "S");
  runtime_menu_input(m, kMenuButtonDown, 1, 0);
  EXPECT_EQ(runtime_menu_row_selected(m), 0u) << "all disabled: the selection stays";
  runtime_menu_destroy(m);
  d.nav_flags = 0;
  // A fresh menu starts at row 0 again; without the flag, down lands on the disabled row 1.
  m = runtime_menu_create(&d);
  runtime_menu_open_section(m, "S");
  runtime_menu_input(m, kMenuButtonDown, 1, 0);
  EXPECT_EQ(runtime_menu_row_selected(m), 1u);
  runtime_menu_destroy(m);
}

TEST(RuntimeMenuModel, ConfirmationsNeedTwoAcceptsOfTheSameItem) {
  Owner o;
  const RuntimeMenuItem items[] = {item("extra", "S", kMenuAction)};
  RuntimeMenuConfig cfg{};
  cfg.head = definition(&o, nullptr, 0);
  cfg.extra_items = items;
  cfg.extra_count = 1;
  cfg.item_mask = 1u << 18;  // Quit game, confirming
  RuntimeMenu* m = runtime_menu_default_definition(&cfg);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(runtime_menu_open_section(m, "System"));
  // The same pointer is handed to run_action, so it serves as the key into o.runs.
  const RuntimeMenuItem* quit = runtime_menu_entry(m, 0, nullptr, 0);
  press(m, kMenuButtonAccept);
  EXPECT_STREQ(runtime_menu_message(m), "Press again to quit");
  EXPECT_EQ(o.runs[quit], 0);
  // One tick short of the 180 the confirmation lasts, so the next accept still counts as the
  // second one.
  for (int i = 0; i < 179; ++i) runtime_menu_take_tick(m);
  press(m, kMenuButtonAccept);
  EXPECT_EQ(o.runs[quit], 1) << "second accept within 180 ticks runs it";
  EXPECT_STREQ(runtime_menu_message(m), "Done");

  // Running the action used up the confirmation, so this accept only asks again; 180 ticks then
  // let it expire, and the accept after them asks once more.
  press(m, kMenuButtonAccept);
  for (int i = 0; i < 180; ++i) runtime_menu_take_tick(m);
  press(m, kMenuButtonAccept);
  EXPECT_EQ(o.runs[quit], 1) << "after the ticks ran out the text shows again";
  EXPECT_STREQ(runtime_menu_message(m), "Press again to quit");
  runtime_menu_destroy(m);

  // Two keyless confirming items (confirmation texts come with the standard items only): the
  // second must not take the first one's confirmation.
  RuntimeMenuConfig c2{};
  c2.head = definition(&o, nullptr, 0);
  c2.item_mask = (1u << 17) | (1u << 18);
  m = runtime_menu_default_definition(&c2);
  runtime_menu_open_section(m, "System");
  const RuntimeMenuItem* launcher = runtime_menu_entry(m, 0, nullptr, 0);
  quit = runtime_menu_entry(m, 1, nullptr, 0);
  // With both keys null, a comparison by key would take the two items for the same one; only the
  // item itself tells them apart.
  const_cast<RuntimeMenuItem*>(launcher)->key = nullptr;
  const_cast<RuntimeMenuItem*>(quit)->key = nullptr;
  press(m, kMenuButtonAccept);
  press(m, kMenuButtonDown);
  // Launcher is waiting for its second accept at this point. This accept must start quit's own
  // confirmation and run neither action.
  press(m, kMenuButtonAccept);
  EXPECT_EQ(o.runs[quit], 0);
  EXPECT_EQ(o.runs[launcher], 0);
  EXPECT_STREQ(runtime_menu_message(m), "Press again to quit");
  press(m, kMenuButtonAccept);
  EXPECT_EQ(o.runs[quit], 1);
  runtime_menu_destroy(m);
}

TEST(RuntimeMenuDefaults, MasksPickTheStandardItems) {
  Owner o;
  RuntimeMenuConfig cfg{};
  cfg.head = definition(&o, nullptr, 0);
  // No items in the head, no extras and an empty mask leave nothing to show, so no menu is made.
  EXPECT_EQ(runtime_menu_default_definition(&cfg), nullptr);
  EXPECT_EQ(runtime_menu_default_definition(nullptr), nullptr);

  // What the host bridge asks for, plus the two disc items it appends.
  RuntimeMenuItem extra[] = {item("graphics.texture_filter", "Graphics", kMenuChoice),
                             item("graphics.render_thread", "Graphics", kMenuToggle),
                             item("media.disc", "Disc", kMenuRange, 1, 2), item("media.insert", "Disc", kMenuAction)};
  extra[0].label = "Texture filtering";
  extra[1].label = "Render thread";
  extra[2].label = "Selected disc";
  extra[3].label = "Insert disc and resume";
  // Bits 0, 5, 12, 16, 17, 18 and 20 are set, and seven standard items are expected below; the
  // four extras bring the total to eleven.
  cfg.item_mask = 0x171021;
  cfg.extra_items = extra;
  cfg.extra_count = 4;
  RuntimeMenu* m = runtime_menu_default_definition(&cfg);
  ASSERT_NE(m, nullptr);
  std::vector<std::string> got;
  for (size_t s = 0; s < runtime_menu_section_count(m); ++s) {
    std::string line = runtime_menu_section_name(m, s);
    for (size_t i = 0; i < runtime_menu_section_item_count(m, s); ++i)
      line += std::string(" | ") + runtime_menu_section_item(m, s, i)->label;
    got.push_back(line);
  }
  // An extra whose section already exists joins it after the standard items, as in "Graphics"; a
  // new section such as "Disc" comes last.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Display | Fullscreen",
                     "Graphics | Linear filter | FMV filtering | Texture filtering | Render thread",
                     "System | Resume game | Pause in menu | Return to launcher | Quit game",
                     "Disc | Selected disc | Insert disc and resume",
                 }));
  runtime_menu_destroy(m);
}

TEST(RuntimeMenuDefaults, RangesAndViewModes) {
  Owner o;
  RuntimeMenuConfig cfg{};
  cfg.head = definition(&o, nullptr, 0);
  // These four bits yield the five items read below, over two sections, so do not assume one item
  // per bit.
  cfg.item_mask = (1u << 1) | (1u << 2) | (1u << 19) | (1u << 21);
  // A negative maximum is not usable and falls back to 8.
  cfg.window_scale_max = -3;
  struct Case {
    uint32_t modes;
    std::vector<int> values;
  };
  // Bit n of the mask offers mode n, and mode 0 ("Native") is offered even when its bit is clear:
  // 6 gives 0, 1, 2 and 4 gives 0, 2.
  for (const Case& c : {Case{0, {0}}, Case{6, {0, 1, 2}}, Case{4, {0, 2}}}) {
    cfg.view_mode_mask = c.modes;
    RuntimeMenu* m = runtime_menu_default_definition(&cfg);
    ASSERT_NE(m, nullptr);
    const RuntimeMenuItem* scale = runtime_menu_section_item(m, 0, 0);
    const RuntimeMenuItem* view = runtime_menu_section_item(m, 0, 1);
    EXPECT_EQ(scale->maximum, 8);
    ASSERT_EQ(view->choice_count, c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(view->choice_values[i], c.values[i]);
    EXPECT_STREQ(view->choice_labels[0], "Native");
    EXPECT_STREQ(runtime_menu_section_item(m, 0, 2)->key, "display.menu_dim");
    EXPECT_STREQ(runtime_menu_section_item(m, 0, 3)->key, "display.menu_opacity");
    EXPECT_EQ(runtime_menu_section_item(m, 1, 0)->maximum, 10) << "state slots default to 10";
    runtime_menu_destroy(m);
  }
}

// --- software drawing ---

struct Canvas {
  int w, h;
  std::vector<uint32_t> px;
  // Rows are packed without padding, which is why the drawing calls pass w * 4 bytes as the
  // stride. Pixels are 0xAARRGGBB.
  Canvas(int w_, int h_, uint32_t fill = 0xFF000000u) : w(w_), h(h_), px(size_t(w_) * h_, fill) {}
  // Unchecked: an x equal to w reads the start of the next row, so callers must stay inside the
  // canvas.
  uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

TEST(RuntimeMenuSoft, FontAndPrimitives) {
  // Lower case shares the upper-case glyph, and '{' and '~' both get one common glyph.
  EXPECT_EQ(menu_font_glyph('A'), 0x4631FC62EULL);
  EXPECT_EQ(menu_font_glyph('a'), 0x4631FC62EULL);
  EXPECT_EQ(menu_font_glyph('{'), 0x100420A2EULL);
  EXPECT_EQ(menu_font_glyph('~'), 0x100420A2EULL);

  Canvas c(20, 10, 0x00102030);
  // Clipped at the top left: columns and rows -5 to 2 are covered, so (2,2) is the last filled
  // pixel. The background's alpha of 0 shows that (3,3) was not touched.
  canvas_fill_rect(c.px.data(), c.w, c.h, c.w * 4, -5, -5, 8, 8, 0xFF0000, 255);
  EXPECT_EQ(c.at(2, 2), 0xFFFF0000u);
  EXPECT_EQ(c.at(3, 3), 0x00102030u);
  canvas_fill_rect(c.px.data(), c.w, c.h, c.w * 4, 10, 0, 5, 5, 0xABCDEF, 0);
  EXPECT_EQ(c.at(10, 0), 0xFF102030u) << "alpha 0 keeps the colour, the alpha becomes opaque";

  // 'A' at scale 1: the top row is .###. and a limit that cuts the second glyph stops there.
  Canvas t(40, 10);
  // The literal is split because "\xC3A" would be read as one hex escape. Glyphs are 5 wide and
  // advance by 6, so the second A needs columns 6 to 10: a limit of 10 drops it whole, 11 lets it
  // through.
  draw_text_5x7(t.px.data(), t.w, t.h, t.w * 4, 0, 0, 1, 0xFFFFFF, "A\xC3" "A", 10);
  EXPECT_EQ(t.at(0, 0), 0xFF000000u);
  EXPECT_EQ(t.at(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(t.at(0, 1), 0xFFFFFFFFu);
  for (int x = 6; x < 40; ++x)
    for (int y = 0; y < 10; ++y) ASSERT_EQ(t.at(x, y), 0xFF000000u) << x << "," << y;
  draw_text_5x7(t.px.data(), t.w, t.h, t.w * 4, 0, 0, 1, 0xFFFFFF, "A\xC3" "A", 11);
  // Column 7 is the second pixel of a glyph starting at 6; had the high byte taken up space, that
  // glyph would start at 12.
  EXPECT_EQ(t.at(7, 0), 0xFFFFFFFFu) << "a high byte is skipped without moving";
}

TEST(RuntimeMenuSoft, PanelLayoutAt640x480) {
  Owner o;
  std::vector<RuntimeMenuItem> items;
  std::vector<std::string> keys;
  for (int i = 0; i < 15; ++i) keys.push_back("k" + std::to_string(i));
  // A separate loop, after all keys exist: items hold c_str() pointers, and growing the key vector
  // in between could move the strings and leave those pointers dangling.
  for (int i = 0; i < 15; ++i) items.push_back(item(keys[i].c_str(), "S", kMenuAction));
  auto d = definition(&o, items.data(), items.size());
  RuntimeMenu* m = runtime_menu_create(&d);
  runtime_menu_open_section(m, "S");
  for (int i = 0; i < 14; ++i) runtime_menu_input(m, kMenuButtonDown, 1, 0);
  Canvas c(640, 480, 0xFF000000u);
  runtime_menu_draw_soft(m, c.px.data(), c.w, c.h, c.w * 4);
  // s = 2: the 488-wide panel starts at x 76 with its accent outline.
  EXPECT_EQ(c.at(76, 240), 0xFF2D7CFFu);
  EXPECT_EQ(c.at(75, 240), 0xFF000000u);
  // The panel is centred: (640 - 488) / 2 = 76, so its last column is 563 and 564 is background
  // again.
  EXPECT_EQ(c.at(76 + 487, 240), 0xFF2D7CFFu);
  EXPECT_EQ(c.at(76 + 488, 240), 0xFF000000u);
  // Eleven rows from y 76, one every 30: the selected row 14 is the last, its bar from y 70 + 300.
  const int bar_y = 76 + 10 * 30 - 6;
  // Column 86 is inside the bar but left of the text, which starts at 92, so no glyph can cover
  // the sampled pixel.
  EXPECT_EQ(c.at(76 + 8 + 2, bar_y), 0xFF202C45u);
  // One row further down there must be no bar, which shows that the list scrolled just far enough
  // to put row 14 at the bottom.
  EXPECT_NE(c.at(76 + 8 + 2, bar_y + 30), 0xFF202C45u);
  runtime_menu_destroy(m);
}

// The footer's rightmost lit column in the footer rows (-1 when none).
int footer_right(const Canvas& c, int y0, int rows, uint32_t colour) {
  int right = -1;
  // Only exact colour matches count, and the rows must lie inside the canvas because at() does not
  // check.
  for (int y = y0; y < y0 + rows; ++y)
    for (int x = 0; x < c.w; ++x)
      if (c.at(x, y) == colour) right = std::max(right, x);
  return right;
}

// 640 x 480 (s = 2, text from 92 to 556): the section list's 47-character footer does not fit at
// scale 2 and is drawn whole at scale 1; a short help text keeps scale 2.
TEST(RuntimeMenuSoft, FooterTooLongForThePanelIsDrawnSmallerNotCut) {
  Owner o;
  RuntimeMenuItem items[] = {item("a", "S", kMenuAction)};
  items[0].help = "SHORT HELP";
  auto d = definition(&o, items, 1);
  RuntimeMenu* m = runtime_menu_create(&d);
  // Opens on the section list, where the footer shows the key hints instead of an item's help.
  runtime_menu_open(m);
  Canvas c(640, 480, 0xFF000000u);
  runtime_menu_draw_soft(m, c.px.data(), c.w, c.h, c.w * 4);
  const uint32_t dim = 0xFF7D89A2u;
  // "...ACCEPT" ends with the T of glyph 46: columns 92 + 276 .. 92 + 280.
  EXPECT_EQ(footer_right(c, 480 - 62, 14, dim), 92 + 280);
  runtime_menu_open_section(m, "S");
  // A new canvas, so that pixels of the longer first footer cannot be counted.
  Canvas h(640, 480, 0xFF000000u);
  runtime_menu_draw_soft(m, h.px.data(), h.w, h.h, h.w * 4);
  // "SHORT HELP" at scale 2: ten glyphs, the last (P) reaching its fifth column.
  EXPECT_EQ(footer_right(h, 480 - 62, 14, dim), 92 + 9 * 12 + 4 * 2 + 1);
  runtime_menu_destroy(m);
}

TEST(RuntimeMenuSoft, ToastShowsTheTitleAndSevenLines) {
  Owner o;
  const RuntimeMenuItem items[] = {item("x", "S", kMenuToggle)};
  auto d = definition(&o, items, 1);
  RuntimeMenu* m = runtime_menu_create(&d);
  // The title and nine lines make ten, two more than the box shows.
  runtime_menu_set_toast(m, "T", "1\n2\n3\n4\n5\n6\n7\n8\n9");
  Canvas c(320, 200, 0xFF000000u);
  runtime_menu_draw_soft(m, c.px.data(), c.w, c.h, c.w * 4);  // closed: the toast only, s = 1
  // Box height = 8 lines x 9 + 6, from y 4: the outline's bottom row is 4 + 78 - 1.
  const int bx = (320 - (6 + 8)) / 2;
  EXPECT_EQ(c.at(bx, 4 + 78 - 1), 0xFF2D7CFFu);
  // Drawing all ten lines would make the box 96 high and carry it down to row 99.
  EXPECT_EQ(c.at(bx, 4 + 78), 0xFF000000u);
  runtime_menu_destroy(m);
}

TEST(RuntimeMenuSoft, MessageLastsOneDrawnFramePerTick) {
  Owner o;
  const RuntimeMenuItem items[] = {item("x", "S", kMenuToggle)};
  auto d = definition(&o, items, 1);
  RuntimeMenu* m = runtime_menu_create(&d);
  runtime_menu_open(m);
  runtime_menu_set_message(m, "HELLO");
  Canvas c(320, 240);
  int frames = 0;
  // Each draw uses up one tick, so no separate tick call is needed; the bound of 1000 ends the
  // loop if the count ever stops falling.
  while (runtime_menu_message_ticks(m) > 0 && frames < 1000) {
    runtime_menu_draw_soft(m, c.px.data(), c.w, c.h, c.w * 4);
    ++frames;
  }
  EXPECT_EQ(frames, 180);
  runtime_menu_destroy(m);
}

}  // namespace
