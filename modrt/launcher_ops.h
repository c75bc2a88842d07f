#pragma once
// The launcher's mod operations: one static table of plain function pointers through which the
// launcher pages and the host's lobby and netplay code list the installed packages (versions,
// features, options, choices, resources, validation findings), change the selection, commit it
// for a disc image and prepare it for a netplay session. Every answer is copied into a fixed-size
// record the caller owns; texts are cut to fit and always terminated.
//
// IMPORTANT: the runtime record has no lock. The table has one owning thread (the thread that
// starts the program, or the last to claim it: the boot-time load does); a call from any other
// thread stops the program with the file and line of the check (content preparation's commit slot
// hands a commit asked for elsewhere to this owner instead). `commit_in_background` is 0: the launcher commits synchronously on
// its own thread.
#include <cstdint>

// ---- Records ----
struct TamselLauncherCModAuthorLink {
  char name[64];
  char url[256];
};

struct TamselLauncherCModPackage {
  char id[96];
  char version[32];
  char name[128];
  char author[96];
  TamselLauncherCModAuthorLink author_links[8];
  int32_t author_link_count;
  char description[512];
  char license[64];
  char source_name[128];
  char source_url[256];
  char image_mismatch_text[256];
  int32_t enabled;
  int32_t option_count;
  int32_t removable;
  int32_t image_mismatch;
};

struct TamselLauncherCModOption {
  char id[96];
  char label[128];
  char description[512];
  char group[96];
  char value[128];
  char default_value[128];
  int32_t type;  // 0 boolean, 1 choice, 2 integer
  int64_t min;
  int64_t max;
  int64_t step;
  int32_t choice_count;
  int32_t disabled;
};

struct TamselLauncherCModChoice {
  char value[128];
  char label[128];
};

struct TamselLauncherCModVersion {
  char version[32];
  int32_t selected;
  int32_t removable;
};

struct TamselLauncherCModFeature {
  char id[96];
  char package_id[96];
  char version[32];
  char package_name[128];
  char name[128];
  char author[96];
  TamselLauncherCModAuthorLink author_links[8];
  int32_t author_link_count;
  char description[512];
  char source_name[128];
  char source_url[256];
  char group[96];
  char issue_text[256];
  int32_t enabled;
  int32_t option_count;
  int32_t has_issue;
  int32_t reserved;
  int32_t hidden;
  int32_t channel;  // 0 stable, 1 experimental, 2 developer
};

struct TamselLauncherCModIssue {
  int32_t severity;
  char subject[192];
  char message[512];
  char package_id[96];  // the other party of the finding
  char feature_id[96];
};

struct TamselLauncherCModResource {
  char id[96];
  char label[128];
  char description[512];
  char path[1024];
  char status[256];
  char file_patterns[128];
  char file_description[128];
  int32_t required;
  int32_t path_valid;
  char format[64];
};

// The launcher reads these by layout: any change breaks it.
static_assert(sizeof(TamselLauncherCModAuthorLink) == 320);
static_assert(sizeof(TamselLauncherCModPackage) == 96 + 32 + 128 + 96 + 8 * 320 + 4 + 512 + 64 + 128 + 256 + 256 + 16);
static_assert(sizeof(TamselLauncherCModOption) == 96 + 128 + 512 + 96 + 128 + 128 + 8 + 3 * 8 + 8);
static_assert(sizeof(TamselLauncherCModChoice) == 256);
static_assert(sizeof(TamselLauncherCModVersion) == 40);
static_assert(sizeof(TamselLauncherCModFeature) ==
              96 + 96 + 32 + 128 + 128 + 96 + 8 * 320 + 4 + 512 + 128 + 256 + 96 + 256 + 6 * 4);
static_assert(sizeof(TamselLauncherCModIssue) == 4 + 192 + 512 + 96 + 96);
static_assert(sizeof(TamselLauncherCModResource) == 96 + 128 + 512 + 1024 + 256 + 128 + 128 + 8 + 64);

// ---- The table ----
struct ModLauncherOps {
  void* user_data;
  int (*mod_api_package_count)(void* user);
  int (*mod_api_package_info)(void* user, int index, TamselLauncherCModPackage* out);
  int (*mod_api_package_option)(void* user, const char* package, int index, TamselLauncherCModOption* out);
  int (*mod_api_package_option_choice)(void* user, const char* package, const char* option, int index,
                                       TamselLauncherCModChoice* out);
  int (*mod_api_version_count)(void* user, const char* package);
  int (*mod_api_version_info)(void* user, const char* package, int index, TamselLauncherCModVersion* out);
  int (*install_mod_package)(void* user, const char* archive);
  int (*remove_mod_package_version)(void* user, const char* package, const char* version);
  int (*enable_mod_package)(void* user, const char* package, int enabled);
  int (*select_mod_package_version)(void* user, const char* package, const char* version);
  int (*set_mod_package_option)(void* user, const char* package, const char* option, const char* value);
  int (*mod_api_commit)(void* user, const char* disc_path);
  const char* (*mod_api_last_error)(void* user);
  int (*mod_api_feature_count)(void* user);
  int (*mod_api_feature_info)(void* user, int index, TamselLauncherCModFeature* out);
  int (*mod_api_feature_option)(void* user, const char* package, const char* feature, int index,
                                TamselLauncherCModOption* out);
  int (*mod_api_feature_option_choice)(void* user, const char* package, const char* feature, const char* option,
                                       int index, TamselLauncherCModChoice* out);
  int (*enable_mod_feature)(void* user, const char* package, const char* feature, int enabled);
  int (*set_mod_feature_option)(void* user, const char* package, const char* feature, const char* option,
                                const char* value);
  int (*mod_api_feature_issue_count)(void* user, const char* package, const char* feature);
  int (*mod_api_feature_issue)(void* user, const char* package, const char* feature, int index,
                               TamselLauncherCModIssue* out);
  const char* package_file_extension;    // null: the launcher's ".psxmod"
  const char* package_file_description;  // null: the launcher's own text
  int (*mod_api_netplay_commit)(void* user, const char* disc_path);
  int (*mod_api_feature_resource_count)(void* user, const char* package, const char* feature);
  int (*mod_api_feature_resource)(void* user, const char* package, const char* feature, int index,
                                  TamselLauncherCModResource* out);
  int (*pick_mod_feature_resource_path)(void* user, const char* package, const char* feature, const char* resource,
                                        const char* path);
  int (*mod_api_invalid_package_count)(void* user);                                   // not offered
  int (*mod_api_invalid_package)(void* user, int index, TamselLauncherCModIssue* out);  // not offered
  int32_t suppress_hidden_features;  // written once at start-up (set_mod_launcher_word)
  int32_t commit_in_background;      // always 0
  int (*check_background_commit)(void* user, const char* content, const char* other, int flag);  // not offered
  const char* (*background_commit_name)(void* user);                                             // not offered
};
static_assert(sizeof(ModLauncherOps) == 33 * sizeof(void*), "one pointer-sized position per slot");

// The one table.
ModLauncherOps* get_mod_launcher_ops();
// Stores `word` & 0xFF as suppress_hidden_features.
void set_mod_launcher_word(uint32_t word);

// The in-game menu's direct entry points (no user data word), with the table's checks and effects.
int enable_mod_feature(const char* package, const char* feature, int enabled);
int set_mod_feature_option(const char* package, const char* feature, const char* option, const char* value);

// ---- The owning thread ----
// Makes the calling thread the owner of the table and of every mod commit (the boot-time load does
// this on the main thread).
void claim_mod_table_thread();
bool on_mod_table_thread();
// Stops the program with `file` and `line` when called off the owning thread.
void check_mod_table_thread(const char* file, int line);
#define MOD_TABLE_THREAD_CHECK() check_mod_table_thread(__FILE__, __LINE__)
