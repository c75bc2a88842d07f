#pragma once
// The reference copy of the game's executable text for the game-text guard: the PS-X EXE beside
// the game when there is one, else the boot executable on the disc. Runs once per game start, on
// the main thread, after the disc has been identified; it says on standard output what it did.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// local_exe and disc_path may be empty. load_address is the game's text load address (guest
// virtual); the guard gets it as a RAM offset.
void arm_text_image_guard(const std::string& local_exe, uint32_t load_address, const std::string& disc_path);

// The boot file name that SYSTEM.CNF names after "cdrom:" (any case), without its folders and
// ";1" version: "BOOT = cdrom:\GAME_001.23;1" gives "GAME_001.23". Empty when there is none.
std::string system_cnf_boot_name(const char* text, size_t size);

// The entry address of the executable a run without a game configuration boots: the disc's boot
// file (SYSTEM.CNF) when a disc is given, else the first PS-X EXE the ROM carries (the built-in
// boot ROM's demo). 0 when there is none; source (may be null) names where it was found.
uint32_t boot_exe_entry(const std::string& disc_path, const uint8_t* rom, size_t rom_size, std::string* source);

// The text (after the 2 KiB header, as the header states its size) and the load address of the
// executable a run boots: the game's own PS-X EXE when local_exe names one, else the disc's boot
// file, else the first PS-X EXE the ROM carries. False when there is none.
bool boot_exe_text(const std::string& local_exe, const std::string& disc_path, const uint8_t* rom, size_t rom_size,
                   std::vector<uint8_t>* text, uint32_t* load_address);
