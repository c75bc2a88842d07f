#pragma once
#include <cstddef>
#include <cstdint>
// Save-state services the core and the host call.
struct CpuContext;

// The state image, the slots, the on-screen layer, rewind and the hotkey map have their own
// headers, included here for the callers; the host and texture-replacement services below are
// defined by those layers.
#include "savestate/hotkey_map.h"
#include "savestate/osd.h"
#include "savestate/osd_menus.h"
#include "savestate/rewind.h"
#include "savestate/slots.h"
#include "savestate/state_image.h"

// Host services the slot runner calls (host/savestate_glue.cpp: the toasts and the host work after
// a load), and the texture-replacement residency chunk (hdtex/session.cpp).
void show_savestate_toast(int kind, int slot, const char* message);
void host_slot_result_toast(int is_load, int slot, int ok);
void after_savestate_load();
int hd_save_chunk(uint8_t** data, size_t* size);
int hd_load_chunk(const uint8_t* data, size_t size);

// The disc menu and disc changes.
#include "savestate/disc_menu.h"
