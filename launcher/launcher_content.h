// Content identification and the disc set, the remembered choices ("rom.cfg", "disc.cfg",
// "bios.cfg"), the whole-file digest, and the small file and text helpers the launcher core
// shares. The launcher never looks inside a disc image: what it knows comes from the host's probe.
//
// IMPORTANT: UI thread only, except file_digest, which any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

struct LauncherModel;

// ---- digest ------------------------------------------------------------------------------------

// SHA-256 of the whole file: 0 success, 1 the file cannot be opened, 2 a read error. out is
// written only on success.
int file_digest(const char* path, uint8_t out[32]);
// The worker: creates the libcrypto digest context into *slot; the caller frees it
// (EVP_MD_CTX_free).
int file_digest_ctx(const char* path, uint8_t out[32], void** slot);

// ---- identification and the disc set -----------------------------------------------------------

void identify_content_file(LauncherModel* m, const char* path);
int model_disc_count(const LauncherModel* m);
int model_current_disc_index(const LauncherModel* m);
int model_disc_number(const LauncherModel* m, int i);
const char* model_disc_label(LauncherModel* m, int i);
const char* model_disc_path(const LauncherModel* m, int i);
const char* model_disc_file_name(const LauncherModel* m, int i);
bool model_disc_present(const LauncherModel* m, int i);
int model_present_disc_count(const LauncherModel* m);
void model_select_disc(LauncherModel* m, int i);
void model_set_disc_path(LauncherModel* m, int i, const char* path);
int model_fill_sibling_discs(LauncherModel* m);
const char* model_content_path(const LauncherModel* m);
int model_prepare_play_content(LauncherModel* m);
int format_content_verdict(const LauncherModel* m, char* buffer, size_t size);
size_t format_content_report(const LauncherModel* m, char* buffer, size_t size);

// ---- remembered choices ------------------------------------------------------------------------

// Writes "rom.cfg", "disc.cfg" and "bios.cfg" into the working directory, the program's
// directory and the relaunch target's directory, then tells the host's remember callbacks.
void remember_content_choices(LauncherModel* m);
// The first line of the named file (working directory, then beside the program) when it names
// a file that opens; false otherwise.
bool read_remembered_path(const char* name, char out[1024]);
// One line "value\n" published whole (temporary file, rename); an empty value removes the file.
void write_path_line_file(const char* dir, const char* name, const char* value);
struct PathLineFile {
  char name[1100];
  char line[1024];
};
bool read_path_line_file(PathLineFile* file);
// Replaces the program's directory (the link /proc/self/exe) for the remembered-choice files;
// null goes back to the link. Tests point it at a folder of their own.
void remembered_choice_program_dir(const char* dir);

// ---- helpers -----------------------------------------------------------------------------------

bool text_equal_nocase(const char* a, const char* b);
bool file_names_equal_nocase(const char* a, const char* b);
bool join_dir_and_name(const char* dir, const char* name, char* buffer, size_t size);
void append_format(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void append_format_640(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void copy_text_bounded(char* dest, size_t size, const char* text);
// Reads the whole file into one malloc'ed block (1 byte for an empty file); the caller frees it.
bool read_whole_file(const char* path, uint8_t** data, size_t* size);
size_t file_stem_lower(const char* path, char out[128]);
void copy_file(const char* from, const char* to);
bool file_opens(const char* path);
// The part after the last '/' or '\\'.
const char* path_file_part(const char* path);
