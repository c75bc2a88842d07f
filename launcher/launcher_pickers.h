// The desktop's own file dialogs ("zenity" or "kdialog" as child processes), the filter check of
// a picked file, and the picker self-test. -1 sends the caller to the built-in browser.
//
// IMPORTANT: UI thread only; a dialog blocks it while open.
#pragma once

#include <cstddef>

// 1 a path was chosen, 0 cancelled (or refused by the filter), -1 no dialog program or it failed.
using PickerResult = int;

bool native_picker_available();
PickerResult native_pick_file(const char* title, const char* const* patterns, int count, const char* description,
                              char* out, size_t size);
PickerResult native_pick_folder(const char* title, char* out, size_t size);
PickerResult native_pick_save_file(const char* title, const char* const* patterns, int count,
                                   const char* description, char* out, size_t size);
// 1 when the path passes the filter; else arms the warning, empties the path and returns 0.
int picker_accepts_file(const char* title, const char* const* patterns, int count, char* path);
// The filter warning waiting for the page loop's modal (title and text), or null; taking clears it.
bool picker_take_warning(const char** title, const char** text);
int run_picker_selftest();
int find_in_path(const char* name);
