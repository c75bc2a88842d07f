// The built-in in-game menu provider ("tamsel-ui"): the settings menu built from the standard
// definition plus the texture filter, render thread and disc items, mapped onto the host's
// GameMenuHostOps; SDL keyboard and gamepad events become menu buttons, and the open menu is
// drawn with Dear ImGui in a context of its own on the thread that presents GL frames, or with
// the built-in font for the software and Vulkan presenters (menu_provider_draw_soft).
//
// IMPORTANT: one provider mutex guards the menu and all bridge state. Every provider operation
// takes it for its whole duration (the ImGui drawing included); the menu's callbacks run under it
// and call into the host table, which takes the host's own lock: provider mutex first, host lock
// second, never the other way round.
#pragma once

#include <mutex>

#include "host/menu_hooks.h"
#include "savestate/runtime_menu.h"

const GameMenuProvider* builtin_menu_provider();

int menu_provider_attach(void* user, SDL_Window* window, void* gl_context, const GameMenuHostOps* host);
int menu_provider_event(void* user, const SDL_Event* event);
int menu_provider_is_open(void* user);
void menu_provider_set_open(void* user, int open);
void menu_provider_frame(void* user, int width, int height);
void menu_provider_detach(void* user);

// 0 toggles the menu, 1..6 are pressed menu buttons. The caller holds the mutex (or uses the
// locked form).
void menu_provider_button(int button);
void menu_provider_button_locked(int button);
std::mutex& menu_provider_mutex();
// The settings menu (null while detached); read it under the mutex.
RuntimeMenu* menu_provider_menu();

// The open settings menu drawn with the built-in 5x7 font into a 640 x 480 canvas of the bridge,
// for presenters that draw no ImGui (software and Vulkan): 1 with the canvas, 0 while closed.
int menu_provider_draw_soft(const uint32_t** pixels, int* width, int* height);

// SDL gamepad button name for a short alias ("l1", "dpadup", "r3" ...), or null.
const char* gamepad_button_alias(const char* alias);
