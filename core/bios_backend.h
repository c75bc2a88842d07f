// BIOS back ends: the record that supplies the guest BIOS's code (built in, or loaded from a
// compiled BIOS module), the registry of up to 8 candidates and the current one, through which
// every guest dispatch goes.
//
// The built-in back end of this build runs the BIOS image loaded by bios_load_image in the
// interpreter: the dispatcher offers it every ROM and low-RAM kernel address that has no
// translated code (bios_builtin_serve), and it steps that code until execution leaves for RAM
// above 64 KiB. Its descriptor describes the image actually loaded.
//
// IMPORTANT: psx_bios_image and BiosBackend are a binary interface with compiled BIOS modules:
// field order and widths are fixed.
#pragma once

#include <cstdint>

#include "core/bios_image.h"

struct CpuContext;

struct psx_bios_image {
  uint32_t kbless_ram_lo;
  uint32_t kbless_ram_hi;
  uint32_t kbless_rom_off;
  uint32_t shell_entry_phys;
  uint32_t deliver_event_ret;
  uint32_t size;
  uint32_t crc32;
  uint32_t image_wordsum;
  const char* sha256;
  const char* image_id;
  uint32_t bundled;
};

typedef void (*BiosDispatchFn)(CpuContext* ctx, uint32_t pc);
typedef void (*BiosDispatchCallFn)(CpuContext* ctx, uint32_t pc, uint32_t ret);

struct BiosBackend {
  const psx_bios_image* descriptor;
  BiosDispatchFn dispatch;
  BiosDispatchCallFn dispatch_call;
  const KernelFunctionEntry* kernel_functions;  // sorted by entry address
  uint32_t kernel_function_count;
  const KernelPatchRange* patch_ranges;  // sorted ascending
  uint32_t patch_range_count;
};

constexpr uint32_t kBiosBackendMax = 8;

// The current back end and copies of its descriptor and tables.
struct BiosCurrentBackend {
  const BiosBackend* backend;
  psx_bios_image descriptor;
  const KernelFunctionEntry* kernel_functions;
  uint32_t kernel_function_count;
  const KernelPatchRange* patch_ranges;
  uint32_t patch_range_count;
};
extern BiosCurrentBackend g_bios_current;

int bios_backend_register(const BiosBackend* backend);
int bios_backend_select(const BiosBackend* backend);
void bios_backend_dispatch(CpuContext* ctx, uint32_t pc);
void bios_backend_call(CpuContext* ctx, uint32_t pc, uint32_t ret);
const BiosBackend* bios_backend_first_bundled();
int bios_backend_has_user();
uint32_t bios_backend_count();
const BiosBackend* bios_backend_at(uint32_t i);
const BiosBackend* bios_backend_find(const char* image_id);

// The built-in back end (registered as entry 0 on first use of the registry).
const BiosBackend* bios_backend_builtin();
// The interpreting back end for a user's own 524,288-byte image: the built-in one's interpreter
// with the built-in flag clear. It is not in the registry (modules fill that); the BIOS set-up
// selects it for any image that neither a module nor the built-in image matches. Its model name
// is set from the image's profile, "user BIOS" when none (null or empty).
const BiosBackend* bios_backend_user_image();
void bios_user_image_set_model(const char* model);
// 1 when the current descriptor's CRC-32 equals the built-in image's.
int bios_descriptor_is_bundled();
// Called by bios_load_image: the current interpreting back end's descriptor (the built-in one
// otherwise) takes the loaded image's figures.
void bios_builtin_note_image(uint32_t crc, uint32_t wordsum, const char* sha256_hex);

// True for guest code that belongs to the BIOS: ROM, and RAM below 64 KiB (the kernel the BIOS
// copies there).
bool bios_code_address(uint32_t pc);
// Offered by the dispatcher's unknown-target path: when the current back end interprets the
// BIOS and pc is BIOS code, runs it and answers 1 (ctx->pc holds where execution continues).
int bios_builtin_serve(CpuContext* ctx, uint32_t pc);
// Binds the installed dispatch tables' translated kernel to the built-in back end when the loaded
// image is the one it was translated from (same CRC-32), and unbinds it otherwise: another image,
// the user image's back end or a compiled module never runs that translation. Called whenever
// the tables, the selection or the loaded image change.
void bios_builtin_bind_kernel();
// 1 while the translated kernel is bound (its functions may run natively).
int bios_builtin_kernel_bound();
// 1 when the current back end is an interpreting one (its calls tap the TTY).
int bios_backend_interprets();

// Forgets the registry and the selection (tests).
void bios_backend_reset();
