// The in-game menu model: keyed items grouped into sections and folders, a selection, a one-line
// message, two-press confirmations and a text entry. It knows nothing about settings; every value
// is read, changed and acted upon through the owner's callbacks. Front ends only read it (the
// software drawing below takes one message tick per drawn frame).
#pragma once

#include <cstddef>
#include <cstdint>

enum RuntimeMenuItemKind : uint32_t {
  kMenuToggle = 0,
  kMenuRange = 1,
  kMenuChoice = 2,
  kMenuAction = 3,
  kMenuText = 4,
};

enum RuntimeMenuButton : int {
  kMenuButtonMenu = 0,
  kMenuButtonBack = 1,
  kMenuButtonUp = 2,
  kMenuButtonDown = 3,
  kMenuButtonLeft = 4,
  kMenuButtonRight = 5,
  kMenuButtonAccept = 6,
};

struct RuntimeMenuItem {
  const char* key;
  const char* path;  // "Section" or "Section/Folder/..."; null or empty: "Settings"
  const char* label;
  const char* help;
  uint32_t kind;
  int32_t minimum;
  int32_t maximum;
  int32_t step;
  const char* const* choice_labels;
  uint64_t choice_count;
  const int32_t* choice_values;
};

struct RuntimeMenuDefinition {
  const char* title;
  const char* subtitle;
  const RuntimeMenuItem* items;
  size_t item_count;
  void* user;
  int (*get_value)(void* user, const RuntimeMenuItem* item, int* out);
  int (*set_value)(void* user, const RuntimeMenuItem* item, int value);
  int (*run_action)(void* user, const RuntimeMenuItem* item);
  int (*is_enabled)(void* user, const RuntimeMenuItem* item);
  void (*after_change)(void* user);
  void (*open_changed)(void* user, int open);
  int (*get_text)(void* user, const RuntimeMenuItem* item, char* buf, size_t size);
  int (*set_text)(void* user, const RuntimeMenuItem* item, const char* text);
  const char* platform;
  const char* accept_label;
  const char* back_label;
  uint32_t layout_flags;
  uint8_t nav_flags;  // bit 0: up and down skip disabled items
};

struct RuntimeMenuRow {
  const RuntimeMenuItem* item;
  char label[96];
  char value[96];
  uint32_t enabled;
};

struct RuntimeMenu;

RuntimeMenu* runtime_menu_create(const RuntimeMenuDefinition* def);
void runtime_menu_destroy(RuntimeMenu* m);
int runtime_menu_is_open(const RuntimeMenu* m);
void runtime_menu_open(RuntimeMenu* m);
void runtime_menu_close(RuntimeMenu* m);
int runtime_menu_open_section(RuntimeMenu* m, const char* name);
void runtime_menu_select_section(RuntimeMenu* m, size_t index);
void runtime_menu_reset_level(RuntimeMenu* m);
int runtime_menu_input(RuntimeMenu* m, int button, int pressed, int repeat);
int runtime_menu_change_value(RuntimeMenu* m, int direction, int accept, int repeat);
void runtime_menu_set_message(RuntimeMenu* m, const char* text);
void runtime_menu_set_toast(RuntimeMenu* m, const char* title, const char* text);
int runtime_menu_has_toast(const RuntimeMenu* m);
void runtime_menu_set_opacity(RuntimeMenu* m, float dim, float opacity);
size_t runtime_menu_entry_count(const RuntimeMenu* m);
const RuntimeMenuItem* runtime_menu_entry(const RuntimeMenu* m, size_t index, char* name, size_t size);
int runtime_menu_enter_folder(RuntimeMenu* m, size_t index);
int runtime_menu_leave_folder(RuntimeMenu* m);
void runtime_menu_breadcrumb(const RuntimeMenu* m, char* buf, size_t size);
void runtime_menu_current_path(const RuntimeMenu* m, char* buf /* 256 */);
int runtime_menu_item_enabled(const RuntimeMenu* m, const RuntimeMenuItem* item);
int runtime_menu_item_value(const RuntimeMenu* m, const RuntimeMenuItem* item, int* out);
int runtime_menu_item_text(const RuntimeMenu* m, const RuntimeMenuItem* item, char* buf, size_t size);
int runtime_menu_commit_text(RuntimeMenu* m, const RuntimeMenuItem* item, const char* text);
int runtime_menu_is_editing(const RuntimeMenu* m);
void runtime_menu_format_value(const RuntimeMenu* m, const RuntimeMenuItem* item, char* buf /* 96 */);
size_t runtime_menu_row_count(const RuntimeMenu* m);
size_t runtime_menu_row_selected(const RuntimeMenu* m);
int runtime_menu_row_info(const RuntimeMenu* m, size_t index, RuntimeMenuRow* row);
size_t runtime_menu_section_item_count(const RuntimeMenu* m, size_t section);
const RuntimeMenuItem* runtime_menu_section_item(const RuntimeMenu* m, size_t section, size_t n);

// Read-only views the front ends draw from.
const RuntimeMenuDefinition* runtime_menu_definition(const RuntimeMenu* m);
int runtime_menu_in_section(const RuntimeMenu* m);
const char* runtime_menu_folder_path(const RuntimeMenu* m);
const char* runtime_menu_message(const RuntimeMenu* m);
int runtime_menu_message_ticks(const RuntimeMenu* m);
void runtime_menu_take_tick(RuntimeMenu* m);
const char* runtime_menu_toast_title(const RuntimeMenu* m);
const char* runtime_menu_toast_text(const RuntimeMenu* m);
float runtime_menu_dim(const RuntimeMenu* m);
float runtime_menu_opacity(const RuntimeMenu* m);
size_t runtime_menu_section_count(const RuntimeMenu* m);
const char* runtime_menu_section_name(const RuntimeMenu* m, size_t index);
size_t runtime_menu_current_section(const RuntimeMenu* m);

// Pointer front ends (the ImGui form): make a section current without entering it (the folder
// path and selection of another section are dropped), select an entry of the current level
// (which puts the menu inside the section), reach the text entry's buffer and end the entry, and
// count the message down by frame time (60 ticks a second, the fraction carried).
void runtime_menu_set_current_section(RuntimeMenu* m, size_t index);
void runtime_menu_select_entry(RuntimeMenu* m, size_t index);
char* runtime_menu_edit_buffer(RuntimeMenu* m);  // 128 bytes
void runtime_menu_end_edit(RuntimeMenu* m);
void runtime_menu_advance_ticks(RuntimeMenu* m, float seconds);

// The standard settings items picked by a mask, followed by the owner's extra items.
struct RuntimeMenuConfig {
  RuntimeMenuDefinition head;  // items and item count are ignored
  uint64_t item_mask;
  uint32_t view_mode_mask;  // bit 1: second view mode, bit 2: third
  const char* view_mode_labels[3];
  int32_t window_scale_max;
  int32_t resolution_scale_max;
  const RuntimeMenuItem* extra_items;
  uint64_t extra_count;
  int32_t state_slot_max;
};
RuntimeMenu* runtime_menu_default_definition(const RuntimeMenuConfig* cfg);

// Software drawing into a 0xAARRGGBB canvas with the built-in 5x7 font.
void runtime_menu_draw_soft(RuntimeMenu* m, uint32_t* px, int width, int height, int stride);
void runtime_menu_draw_toast_soft(const RuntimeMenu* m, uint32_t* px, int width, int height, int stride,
                                  int scale);
void canvas_fill_rect(uint32_t* px, int width, int height, int stride, int x, int y, int w, int h,
                      uint32_t colour, int alpha);
void canvas_frame_rect(uint32_t* px, int width, int height, int stride, int x, int y, int w, int h,
                       int thickness, uint32_t colour);
void draw_text_5x7(uint32_t* px, int width, int height, int stride, int x, int y, int scale,
                   uint32_t colour, const char* text, int right_limit);
uint64_t menu_font_glyph(unsigned char c);
