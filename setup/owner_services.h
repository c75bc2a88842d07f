#pragma once
// Services for the built-in features of the mod runtime (the texture-pack folder resource of a
// feature, the resource paths and the texture pack of the feature whose hook is running) and the
// option handlers through which a plug-in takes option changes during play.
#include <cstddef>

#include "mods/package.h"

// The feature's resource "pack" of format "directory" or "folder".
bool is_texture_pack_resource(const char* feature, const CorvaelV4::ModResource& resource);
// The path of a resource of the running feature; 0 (and an empty buffer) when there is none or
// it does not fit with its terminator.
int get_owner_resource_path(const char* resource, char* out, size_t size);
int open_owner_texture_pack(const char* resource, int replacements, int dumping);
// The renderer of the coming run, for the pack's start line: only OpenGL draws replacements, so
// on another one (named here) the line says they are not shown. Null: OpenGL (the default).
void set_texture_pack_renderer(const char* renderer_without_replacements);

using PluginOptionHandler = int (*)(const char* option, const char* value);
// Stores the handler under the plug-in id, replacing an earlier one: 1, or 0 for a bad argument.
int register_plugin_option_handler(const char* plugin, PluginOptionHandler handler);
void clear_plugin_option_handlers();
bool plan_has_registered_plugin(const char* package, const char* feature);
// 1 when a handler of the feature's plug-ins took the value (it stays as an option override), 0
// when none did (the override is withdrawn), -1 during a netplay session (nothing stored).
int set_live_plugin_option(const char* package, const char* feature, const char* option, const char* value);
// Whether a netplay session exists; tests replace it.
extern int (*live_option_netplay_query)();
