#pragma once
// Game start, guest run and the end of a run: the second half of main, from the moment the
// launcher is done (or skipped) until the process ends.
//
// IMPORTANT: main thread only.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct StartupOptions;
struct GameConfig;
struct UserSettings;

// What the start-up sequence hands to the game start. Pointers may be null: a null game or
// settings record means every value keeps its default.
struct GameRunInputs {
  StartupOptions* options = nullptr;
  const GameConfig* game = nullptr;
  const UserSettings* settings = nullptr;
  std::string data_dir;      // data directory ("" = current directory)
  std::string program_path;  // argv[0]
  // Memory cards: the folder the default card files live in ("" = the writable-state folder), each
  // slot's own file ("" = cardN.mcd in that folder) and whether the slot holds a card.
  std::string card_dir;
  std::string card_path[2];
  bool card_enabled[2] = {true, true};
};

// Runs the game session: BIOS, devices, window, audio and presentation, frame callback, guest
// run, and the end of the run (exit trace, tear-down). Returns main's exit code: 0 after a
// normal end, 1 after any failure (a line beginning "corvael: " names it), or kRunBackToLobby
// after a match that ended back into the launcher's room (the session is torn down).
constexpr int kRunBackToLobby = 0x100;
int host_run_game(const GameRunInputs& in);
// Fills the devices' tables of the overlay pipeline, the render-pass runner and the mod runtime
// (the program's start-up and every game run call it; the same every time).
void host_install_layer_slots();

// The disc roster of the game: game.toml's disc list when it has two or more, else the entries of
// an .m3u playlist beside `mounted` that names it; empty for a single-disc game. `too_long` gets a
// line for each entry the drive skips for its length (a joined path of 1,024 bytes or more, or a
// playlist line over 4,095), naming the file and the line, e.g. "Game.m3u line 3: the disc path
// is 1200 bytes, over the 1023 the drive takes; the disc is skipped and later discs move up".
// Exposed for tests.
std::vector<std::string> game_disc_roster(const GameConfig* game, const std::string& mounted,
                                          std::vector<std::string>* too_long = nullptr);
// The entries of an .m3u playlist's text (at most 8; comments, blank lines and lines longer than
// a path may be are skipped whole), relative ones under `folder`; `names` is set when an entry's
// file name is `key`. `lines` gets each entry's line number, `long_lines` the line number and
// length of each line skipped for its length.
std::vector<std::string> parse_m3u_playlist(const std::string& text, const std::string& folder,
                                            const std::string& key, bool* names, std::vector<int>* lines = nullptr,
                                            std::vector<std::pair<int, size_t>>* long_lines = nullptr);

// ---- end of a run -------------------------------------------------------------------------------

// Writes the exit trace "psx_cps_exit_trace.json" into `dir` ("" = the current directory). A file
// that cannot be created is skipped silently. Exposed for tests.
struct CpuContext;
void write_exit_trace(const CpuContext* ctx, const char* dir);
