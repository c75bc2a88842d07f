// Where the launcher's pictures and fonts lie: beside the program ("assets/img", "assets/fonts"),
// made or copied there by the build.
#pragma once

#include <string>

// The fonts: Debian's DejaVu and Noto, copied by the build when installed.
inline constexpr const char* kLauncherFontText = "assets/fonts/DejaVuSans.ttf";
inline constexpr const char* kLauncherFontJapanese = "assets/fonts/NotoSansCJK-Regular.ttc";
inline constexpr const char* kLauncherFontSymbols = "assets/fonts/NotoSansSymbols2-Regular.ttf";
inline constexpr const char* kLauncherFontEmoji = "assets/fonts/NotoEmoji-Regular.ttf";

// Absolute paths (a leading '/', or a drive letter, ':' and a slash) are kept; others are joined
// to the program's base directory (or the directory set below); backslashes become '/'.
std::string launcher_asset_path(const char* path);
// Tests point the assets at the build tree.
void launcher_set_asset_base(const char* dir);
