// The launcher's Mods pages: the installed-packages view, the features view, and the parts they
// share (the search tests, the author line with its links, the picker callbacks that install a
// package or hand a chosen file to the mod runtime, the files prompt of a lobby, and the commit
// that runs when the player presses PLAY).
//
// Every read and every change goes through the model's mod operations table (mod_host); a change
// applies in the mod runtime at once and the content is prepared only by the commit at PLAY. A
// failing change leaves the runtime's last error text, or "The mod operation failed.", in the
// model's mod_status.
//
// Texts from a package manifest (names, authors, descriptions, licences, labels) are always drawn
// as plain text, never used as a format. Links open only when they are http or https URLs, in the
// user's browser without a shell; any other link is shown as plain text.
//
// IMPORTANT: UI thread only; the drawing functions need a current Dear ImGui frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "modrt/launcher_ops.h"

struct HostOps;
struct LauncherModel;
struct LauncherTheme;

// ---- search ------------------------------------------------------------------------------------

// Name, id, author and description joined by blanks, compared without regard to ASCII case; an
// empty search matches.
bool mod_package_matches_search(const char* search, const TamselLauncherCModPackage& package);
// Feature name, id, group, author, description, package name, package id and validation text,
// then "EXPERIMENTAL" or "DEVELOPER" for those channels.
bool mod_feature_matches_search(const char* search, const TamselLauncherCModFeature& feature);

// ---- author line and links ---------------------------------------------------------------------

// One run of an author line: plain text, or a link label with its URL.
struct AuthorRun {
  std::string text;
  std::string url;  // empty: plain text
};
// The author text cut into runs: each occurrence of a link label (labels and URLs both non-empty;
// the earliest occurrence wins, the earlier table entry on a tie) becomes a link.
std::vector<AuthorRun> author_line_runs(const char* author, const TamselLauncherCModAuthorLink* links, int count);
// "by: " and the runs on one line, the plain runs in the muted colour; nothing for an empty text.
void draw_author_links(const char* author, const TamselLauncherCModAuthorLink* links, int count,
                       const LauncherTheme& theme);

// Whether a manifest link is opened at all: a well-formed http or https URL.
bool mod_link_openable(const char* url);
// Opens an openable link in the user's browser (an opener program started with an argument
// vector); false, and nothing run, for any other text.
bool open_mod_link(const char* url);
// A link labelled `label`: clickable (with the URL as tooltip and a copy menu) when openable, else
// the label as plain text with the tooltip "Only http and https links are opened.".
void draw_mod_link(const char* label, const char* url, const LauncherTheme& theme);

// ---- picker callbacks --------------------------------------------------------------------------

// The package picker's answer: installs the chosen archive (null: cancelled, nothing happens).
void on_package_file_picked(LauncherModel* m, const ModLauncherOps* table, const char* path);
void on_feature_package_file_picked(LauncherModel* m, const ModLauncherOps* table, const char* path);

// What a resource pick carries to its answer.
struct ModResourcePick {
  LauncherModel* model = nullptr;
  const ModLauncherOps* table = nullptr;
  std::string package, feature, key, label;
  std::function<void(const char* path, bool accepted)> done;  // may be empty
};
// Hands a chosen path to the runtime ("%s verified. Changes apply on PLAY." or the error); a null
// path asks nothing and counts as refused. Calls `done` with the path and the outcome.
void on_mod_resource_file_picked(const ModResourcePick& pick, const char* path);

// ---- mod files ---------------------------------------------------------------------------------

// The title a picker gets from a mod's resource label: control characters removed, at most 120
// characters (whole UTF-8 sequences). It is handed to a dialog program as one argument.
std::string mod_picker_title(const char* label);
// The resource's patterns split at ",", empty parts dropped (no other trimming).
std::vector<std::string> split_mod_patterns(const char* patterns);
// Whether a resource kind names a folder ("directory" or "folder").
bool mod_resource_is_folder(const char* kind);

// A folder request (no filters, not inline) titled `title`.
void request_open_folder(LauncherModel* m, const char* title, std::function<void(const char*)> done);
// Asks for the resource's file or folder and hands the choice to the runtime.
void pick_mod_feature_resource(LauncherModel* m, const char* package, const char* feature,
                               const TamselLauncherCModResource& resource,
                               std::function<void(const char* path, bool accepted)> done);
// Asks, one after another, for every required resource of the feature without a chosen path,
// from index `start`. A cancel ends the walk with "%s not selected. Select it under Files before
// PLAY.".
void prompt_missing_mod_resources(LauncherModel* m, const std::string& package, const std::string& feature, int start);

struct NeededModFile {
  std::string package, feature, package_name;
  TamselLauncherCModResource resource;
};
// The required files this machine still lacks for the lobby's installed mods, one row per label.
std::vector<NeededModFile> collect_needed_mod_files(const LauncherModel* m, const HostOps* host);
// The "Mod files needed" modal of a lobby; opens by itself when the set of needed files grows.
void draw_mod_files_needed(LauncherModel* m, const LauncherTheme& theme, const HostOps* host, bool is_host);
// Forgets the modal's remembered set (tests start from a fresh launcher run).
void reset_mod_files_prompt();
// Whether the modal is to be shown.
bool mod_files_prompt_open();

// Runs the mod commit for the selected content: 1 when the game may start, else 0 with the reason
// in mod_status. No model, no table or no commit operation: 1, mod_status untouched.
int commit_mods_before_play(LauncherModel* m);

// "Open folder" of a folder resource: the folder in the desktop's file manager, the outcome in
// mod_status ("%s opened." or "Could not open folder: %s").
void open_mod_resource_folder(LauncherModel* m, const char* label, const char* path);

// ---- pages -------------------------------------------------------------------------------------

// Whether the table offers the five feature operations (the Features view exists).
bool mod_feature_mode(const ModLauncherOps* table);
void draw_mod_packages(LauncherModel* m, const LauncherTheme& theme);
// "Install .psxmod" (or the table's extension): asks for an archive and installs it.
void draw_mod_install_button(LauncherModel* m, const ModLauncherOps* table, bool features_view);
void draw_mod_features(LauncherModel* m, const LauncherTheme& theme);
// The Mods page: the view switch when the table offers features, then the chosen view.
void draw_mods_page(LauncherModel* m, const LauncherTheme& theme);

// Removes the package's version; on success the selection moves one up (not below 0).
void remove_mod_package(LauncherModel* m, const TamselLauncherCModPackage& package);

struct ModFeatureRow {
  int32_t index;
  TamselLauncherCModFeature feature;
};
// Group, feature name, package id, feature id, each compared as unsigned bytes.
bool mod_feature_row_less(const ModFeatureRow& a, const ModFeatureRow& b);
// Switches every listed enabled feature off, or none: a refusal switches the ones already off
// back on and shows the error.
void disable_all_mod_features(LauncherModel* m);
// Switches one feature and, when it was switched on, asks for the files it still lacks.
void set_mod_feature_enabled(LauncherModel* m, const TamselLauncherCModFeature& feature, bool on);

// A list row `height` high over the full width showing `text` exactly as it is (a "##" in a
// manifest name is text, not an id marker); true when clicked.
bool mod_text_selectable(const char* text, bool selected, float height);
// The text cut at its end with "…" to fit max_width in the current font.
std::string fit_name_with_ellipsis(const char* text, float max_width);
