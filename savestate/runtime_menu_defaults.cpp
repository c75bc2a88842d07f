/*
 * Builds a menu from a table of standard items plus the caller's extra ones. The config's item
 * mask picks table rows, which go in table order into one zeroed array, get their ranges and
 * choices by bit number and are followed by the extras. Side arrays carry the view-mode choices
 * and the confirmation texts. The size is worked out before anything is filled, so counting and
 * filling must agree on which rows a mask selects. Once the menu exists the arrays are handed to
 * it; on a failure before that they are freed here and the result is null.
 */
#include <cstdlib>
#include <cstring>

#include "savestate/runtime_menu.h"

void runtime_menu_adopt(RuntimeMenu* m, RuntimeMenuItem* items, const char** labels, int32_t* values,
                        const char** confirm);

namespace {

// The choice lists are static, so items can point into them and they must not be freed. Without
// choice_values the position counts from the minimum: value 1 here is "Borderless".
const char* const kFullscreen[] = {"Windowed", "Borderless", "Exclusive"};
const char* const kTextureFilter[] = {"Nearest", "Linear"};
const char* const kFmvFilter[] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};

struct Standard {
  // Bit of item_mask that selects the row. Rows may share one, as dimming and opacity do with 19,
  // and then appear together.
  int bit;
  const char* key;
  const char* section;
  const char* label;
  uint32_t kind;
  const char* help;
  // Null for an item that acts at once. A row with a text here must have its bit in the test that
  // allocates the confirm array, since the fill loop writes there without a check.
  const char* confirm;
};

// The standard items in the order they are placed; this order decides sections and rows.
const Standard kStandard[] = {
    {0, "display.fullscreen", "Display", "Fullscreen", kMenuChoice, "Choose windowed or fullscreen output.", nullptr},
    {1, "display.window_scale", "Display", "Window scale", kMenuRange, "Resize the window in native-size steps.", nullptr},
    {2, "display.view_mode", "Display", "View mode", kMenuChoice, "Native, fixed widescreen, or live window aspect.", nullptr},
    {3, "display.widescreen_hud", "Display", "Edge HUD", kMenuToggle, "Anchor status groups to widescreen edges.", nullptr},
    {19, "display.menu_dim", "Display", "Game dimming", kMenuRange, "How dark the game gets behind a menu.", nullptr},
    {19, "display.menu_opacity", "Display", "Menu opacity", kMenuRange, "How solid the menus' backgrounds are.", nullptr},
    {4, "graphics.integer_scale", "Graphics", "Integer scaling", kMenuToggle, "Snap output to whole native-pixel multiples.", nullptr},
    {5, "graphics.linear_filter", "Graphics", "Linear filter", kMenuToggle, "Smooth the final game image.", nullptr},
    {6, "graphics.texture_filter", "Graphics", "Texture filtering", kMenuChoice, "Choose nearest or linear sampling.", nullptr},
    {16, "graphics.fmv_filter", "Graphics", "FMV filtering", kMenuChoice, "Choose how full-motion video is scaled up.", nullptr},
    {7, "graphics.resolution_scale", "Graphics", "Resolution scale", kMenuRange, "Set the internal rendering resolution.", nullptr},
    {8, "graphics.color_correction", "Graphics", "Color correction", kMenuToggle, "Use display-aware handheld color correction.", nullptr},
    {9, "graphics.lcd_ghosting", "Graphics", "LCD ghosting", kMenuToggle, "Simulate the original LCD response.", nullptr},
    {10, "audio.enabled", "Audio", "Audio", kMenuToggle, "Enable or mute game audio output.", nullptr},
    {11, "audio.volume", "Audio", "Volume", kMenuRange, "Set the in-game mixer volume.", nullptr},
    {12, "system.resume", "System", "Resume game", kMenuAction, "Close settings and return to the game.", nullptr},
    {21, "system.state_slot", "System", "State slot", kMenuRange, "The slot Save state and Load state use.", nullptr},
    {13, "system.save_state", "System", "Save state", kMenuAction, "Save the current state.", nullptr},
    {14, "system.load_state", "System", "Load state", kMenuAction, "Load the current state slot.", nullptr},
    {20, "system.pause_in_menu", "System", "Pause in menu", kMenuToggle, "Hold the game while a menu is open.", nullptr},
    {15, "system.reset", "System", "Reset game", kMenuAction, "Reset the emulated machine.", nullptr},
    {17, "system.return_to_launcher", "System", "Return to launcher", kMenuAction,
     "Close the game, open the launcher. Press twice.", "Press again for the launcher"},
    {18, "system.quit", "System", "Quit game", kMenuAction, "Close the game. Press twice.", "Press again to quit"},
};

// Zero and negative limits count as not set: a window_scale_max of 0 gives 8, while 3 stays 3.
int32_t or_default(int32_t v, int32_t d) { return v <= 0 ? d : v; }

}  // namespace

RuntimeMenu* runtime_menu_default_definition(const RuntimeMenuConfig* cfg) {
  if (!cfg) return nullptr;
  // Drops bits 22 and up. They have no table row, so counting them would leave blank items at the
  // end of the array.
  const uint64_t mask = cfg->item_mask & ((uint64_t(1) << 22) - 1);
  // Bit 19 stands for two rows and is counted once more: a mask with bits 18 and 19 has a popcount
  // of 2 but needs 3 items.
  size_t count = size_t(__builtin_popcountll(mask)) + ((mask >> 19) & 1);
  if (!cfg->extra_items) count += 0;
  else count += size_t(cfg->extra_count);
  if (count == 0) return nullptr;

  // Zeroed memory matters: the fill loop leaves out a minimum of 0 and the choice pointers of
  // items without choices.
  auto* items = static_cast<RuntimeMenuItem*>(std::calloc(count, sizeof(RuntimeMenuItem)));
  const char** confirm = nullptr;
  const char** labels = nullptr;
  int32_t* values = nullptr;
  bool ok = items != nullptr;
  // Bits 17 and 18 are the rows with a confirmation text. The array runs parallel to the items,
  // and slots left null mean no confirmation.
  if (ok && (mask & (3u << 17))) ok = (confirm = static_cast<const char**>(std::calloc(count, sizeof(char*))));
  if (ok && (mask & 4)) {
    labels = static_cast<const char**>(std::calloc(3, sizeof(char*)));
    values = static_cast<int32_t*>(std::calloc(3, sizeof(int32_t)));
    ok = labels && values;
  }
  if (!ok) {
    // Freeing null does nothing, so one line serves whichever allocation failed.
    std::free(items), std::free(confirm), std::free(labels), std::free(values);
    return nullptr;
  }

  uint64_t modes = 0;
  if (labels) {
    static const char* const kModeNames[] = {"Native", "16:9 fixed", "Adaptive"};
    for (int i = 0; i < 3; ++i) {
      // Mode 0 is kept whatever the mask says, so the list has at least one choice. A
      // view_mode_mask of 4 gives Native and Adaptive with the values 0 and 2.
      if (i > 0 && !(cfg->view_mode_mask & (1u << i))) continue;
      labels[modes] = cfg->view_mode_labels[i] ? cfg->view_mode_labels[i] : kModeNames[i];
      values[modes++] = i;
    }
  }

  size_t n = 0;
  for (const Standard& s : kStandard) {
    if (!(mask & (uint64_t(1) << s.bit))) continue;
    RuntimeMenuItem& it = items[n];
    it.key = s.key;
    it.path = s.section;
    it.label = s.label;
    it.help = s.help;
    it.kind = s.kind;
    if (s.kind == kMenuToggle) it.minimum = 0, it.maximum = 1, it.step = 1;
    if (s.bit == 0) it.maximum = 2, it.step = 1, it.choice_labels = kFullscreen, it.choice_count = 3;
    if (s.bit == 1) it.minimum = 1, it.maximum = or_default(cfg->window_scale_max, 8), it.step = 1;
    // The maximum is the highest mode number and not the last position, because choice_values may
    // skip one: two choices can hold the values 0 and 2.
    if (s.bit == 2) it.maximum = 2, it.step = 1, it.choice_labels = labels, it.choice_count = modes, it.choice_values = values;
    if (s.bit == 19) it.maximum = 100, it.step = 10;
    if (s.bit == 6) it.maximum = 1, it.step = 1, it.choice_labels = kTextureFilter, it.choice_count = 2;
    if (s.bit == 16) it.maximum = 3, it.step = 1, it.choice_labels = kFmvFilter, it.choice_count = 4;
    if (s.bit == 7) it.minimum = 1, it.maximum = or_default(cfg->resolution_scale_max, 8), it.step = 1;
    if (s.bit == 11) it.maximum = 100, it.step = 5;
    if (s.bit == 21) it.minimum = 1, it.maximum = or_default(cfg->state_slot_max, 10), it.step = 1;
    // Uses the index of the item just filled, so it has to come before the increment.
    if (s.confirm) confirm[n] = s.confirm;
    ++n;
  }
  // Extras are copied whole after the standard rows and fill the array exactly up to count.
  for (uint64_t i = 0; cfg->extra_items && i < cfg->extra_count; ++i) items[n++] = cfg->extra_items[i];

  RuntimeMenuDefinition def = cfg->head;
  def.items = items;
  def.item_count = count;
  RuntimeMenu* m = runtime_menu_create(&def);
  if (!m) {
    std::free(items), std::free(confirm), std::free(labels), std::free(values);
    return nullptr;
  }
  // From here on the arrays are no longer freed by this function, which is why the failure branch
  // above releases them and this path does not.
  runtime_menu_adopt(m, items, labels, values, confirm);
  return m;
}
