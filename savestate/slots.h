// Save-state slots: twelve per game, disc, mod set and BIOS kind (0..11 inside, 1..12 shown), their
// files ("pst" image, "thumb" picture, "hdres" texture residency), and the save and load requests
// that the menus, hotkeys, the debug server and netplay queue for the next safe point.
//
// Everything runs on the emulation thread. Results are 1 (success) or 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/savestate_slots.h"

struct CpuContext;

constexpr int kSaveSlots = 12;
constexpr int kThumbWidth = 128;
constexpr int kThumbHeight = 96;
constexpr uint32_t kThumbMagic = 0x48545350u;  // "PSTH"
constexpr uint32_t kSaveDeferLimitMs = 2000;
constexpr uint32_t kSaveDeferLimitFrames = 120;  // the same limit for netplay's synced saves

// ---- configuration ------------------------------------------------------------------------------
void savestate_configure(const char* root, uint32_t bios_id, uint32_t entry, const char* bios_folder,
                         uint32_t builtin_bios_id);
const char* savestate_get_dir();
const char* savestate_get_root();
const char* savestate_get_bios_folder();
uint32_t savestate_get_builtin_bios_id();
void savestate_get_ids(uint32_t* bios_id, uint32_t* entry);
// Slot names of multi-disc games carry "_disc%d" (0 = no suffix): savestate_set_disc_suffix and
// savestate_get_disc_suffix (core/savestate_slots.h).
int savestate_set_content_key(const char* key);
// The game the slots belong to: its token (letters and digits, at most 31; others are dropped) goes
// into every slot name, so that games starting at the same entry address keep their own slots; the
// text of its executable (at its RAM offset) tells which of the files named without a token, as
// older ones are, are this game's: those are listed and loaded while the slot has no file of its
// own, and are never renamed or removed. Empty: names without a token. Set before
// savestate_configure.
void savestate_set_game_identity(const char* token, uint32_t text_ram_offset, const uint8_t* text, size_t size);
const char* savestate_get_game_identity();
void savestate_set_mode_disabled(int flag);
int savestate_is_mode_disabled();
// Forgets the configuration and every request (tests, a new session).
void savestate_slots_reset();

// ---- slots --------------------------------------------------------------------------------------
int savestate_slot_path(int slot, char* buffer, size_t capacity);
int savestate_slot_exists(int slot);
int savestate_slot_time(int slot, time_t* out);
int savestate_write_thumbnail(int slot);
int savestate_read_thumbnail(int slot, uint32_t* pixels, int width, int height);
int savestate_read_slot(int slot, uint8_t** out, size_t* out_size);
int savestate_slot_status(int slot, char* reason, size_t capacity);
int write_slot(int slot, const uint8_t* image, size_t size);

// ---- requests -----------------------------------------------------------------------------------
int request_save_slot(int slot);
int request_load_slot(int slot);
int request_save_slot_synced(int slot);
int request_load_slot_synced(int slot);
int load_blob(const uint8_t* image, size_t size);
int savestate_request_pending();
// The first usable resume address of a capture at this safe point, in the order: the latched
// resume PC (while a thread switch is deferred), the hint, the CPU's PC, the safe point's hint PC,
// the last block PC, the rollback layer's sticky PC, the return address; 0 when none is usable.
uint32_t savestate_pick_resume_pc(const CpuContext* ctx, uint32_t hint);
// Called from every safe point: performs what is pending. A successful load does not return (the
// guest resumes at the loaded PC through the run loop).
void savestate_run_requests_impl(CpuContext* ctx, uint32_t hint);
// While the gate answers false a pending load waits at the safe points (a pending save still runs);
// null: no gate.
void savestate_set_load_gate(bool (*may_load)());
// The slots of the save and load waiting for the next safe point (-1: none): the safe point reads
// them through the devices' save-state slots (savestate_requests_idle, core/savestate_slots.h),
// which savestate_install_slots fills (the host's start-up, the configuration, each request).
extern const int& g_savestate_pending_save;
extern const int& g_savestate_pending_load;
void savestate_install_slots();
int savestate_status_json(char* buffer, size_t capacity);
int savestate_take_save_failed();
int savestate_take_load_failed();
int savestate_take_load_ok();
uint32_t savestate_last_saved_pc();
// Counts finished requests (each save or load that ran or failed); with the result of the last.
uint32_t savestate_generation();
int savestate_last_ok();
