#pragma once
// BIOS set-up: finding the user's BIOS image, deciding which back end can run it, choosing and
// activating the BIOS at game start (with the notices that explain every refusal), the remembered
// choice in "bios.cfg", the BIOS a netplay match agreed on, and the launcher-side services (the
// BIOS field's status line, the preparation job and the BIOS offer to the lobby).
//
// The built-in back end runs the image that ships beside the program: bios/openbios.bin (an
// open-source BIOS build) when present, else the project's own boot ROM bios/corvael-boot.bin.
// Any other 524,288-byte image runs on the interpreting user back end, unless a compiled module
// matches it exactly.
//
// IMPORTANT: main thread only (prepare_bios_action also on the launcher's job thread, one at a
// time). Nothing is cached between calls except the values named below.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "netplay/netplay_entry.h"

struct BiosBackend;

// The CRC-32 of the retail SCPH-1001 image the build names as its reference.
constexpr uint32_t kReferenceBiosCrc = 0x37157331;

// ---- search and validation ---------------------------------------------------------------------

// The program data folder, set by choose_startup_bios; empty before the first choice.
extern std::string bios_setup_dir;

// The back end that can run the file, or null. The size output is set once the file's size is
// known, the CRC-32 output once it has been read. A file whose size no back end takes is not read.
const BiosBackend* validate_bios_image(const std::filesystem::path& path, uint32_t* crc_out = nullptr,
                                       uint64_t* size_out = nullptr);
// The image the built-in back end runs for this program: bios/openbios.bin, else
// bios/corvael-boot.bin, resolved like a user entry; empty when neither exists. validate_bios_image
// maps this file (by content) to the built-in back end once bios_note_builtin_image has named it.
std::filesystem::path builtin_bios_image(const char* program_path);
void bios_note_builtin_image(const std::filesystem::path& path);

// A retail image under the usual names, searched from the program data folder upward; empty when
// none is found.
std::filesystem::path find_bios_image(const char* program_path);
// The user's entry turned into a file that exists (absolute), or the entry unchanged.
std::filesystem::path resolve_bios_path(const std::string& entry, const char* program_path);
std::filesystem::path find_matching_bios_file(const std::filesystem::path& path);
std::filesystem::path find_bios_in_folder(const std::string& key, const std::filesystem::path& folder);
// File name without extension, then the part after the last "-", upper-cased.
std::string bios_name_key(const std::filesystem::path& path);

// ---- choice and activation ---------------------------------------------------------------------

// Start-up values the host sets before the choice: the open-source BIOS allowance (game.toml
// "openbios"), the default BIOS file name ("SCPH1001.BIN" when empty) and the window title.
extern bool bios_openbios_allowed;
void set_default_bios_name(const std::string& name);
const std::string& default_bios_name();
extern std::string bios_window_title;
// What this build accepts, for the notices.
const char* describe_bios_choice();

// One-line files beside the program ("bios.cfg", "disc.cfg").
std::filesystem::path read_setup_cfg(const char* program_path, const char* name);
// Published whole; false with the reason in *error when it cannot be written.
bool write_setup_cfg(const char* program_path, const char* name, const std::filesystem::path& path,
                     std::string* error = nullptr);
// write_setup_cfg of "bios.cfg", printing "corvael: cannot save BIOS choice to <path>: <reason>"
// on failure.
bool save_bios_choice(const char* program_path, const std::filesystem::path& path);

// When no "bios.cfg" exists at all, a retail image found by find_bios_image becomes the
// remembered choice ("corvael: setup adopted retail BIOS <path>" on standard error). Returns the
// adopted image, or empty.
std::filesystem::path adopt_retail_bios(const char* program_path);
// The image to start with, or empty after a notice saying why there is none.
std::filesystem::path choose_startup_bios(const std::string& entry, const char* program_path, bool entry_chosen);
// The hint printed when a file would have to be picked (there is no file picker): how to name it
// on the command line. `example` follows "Example:  " and ends with its own line feed.
void print_setup_prompt_hint(const std::string& title, const char* option, const char* example);
// True when a back end for the image is current afterwards.
bool activate_bios_image(const std::filesystem::path& path);

// Appends a callback to the host's per-frame list (null ignored); nothing registers one yet.
void register_frame_callback(void (*fn)());

// The BIOS a netplay match agreed on: "openbios" or "scph1001" and the required CRC-32.
void set_lobby_bios_choice(const char* choice, uint32_t crc);
bool resolve_session_bios(uint32_t required_crc, const std::string& current_path, const std::string& entry,
                          const char* program_path, std::filesystem::path* out_path, std::string* out_model);

// ---- launcher services -------------------------------------------------------------------------

struct BiosStatus {
  int32_t usable;
  int32_t crc_mismatch;
  char message[160];
  int32_t action_available;
};
static_assert(sizeof(BiosStatus) == 172 && offsetof(BiosStatus, message) == 8 &&
                  offsetof(BiosStatus, action_available) == 168,
              "BiosStatus layout is shared with the launcher");


// 0 without a record, else 1 with the record filled.
int check_bios_for_launcher(const char* field, BiosStatus* status);
typedef void (*BiosJobProgressFn)(void* user, const char* text, float fraction);
bool prepare_bios_action(const char* field, char* err, size_t err_size, BiosJobProgressFn progress, void* user);
// The texts the launcher shows for the preparation job, in order.
extern const char* const kBiosJobTexts[5];
// Computes the offer for the path (may be null) and publishes it to the lobby
// (set_local_bios_offer).
void select_bios(const char* path);
