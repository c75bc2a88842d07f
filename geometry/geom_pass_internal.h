#pragma once
// What each geometry module saves at the outermost pass begin and puts back at its end. Each
// module keeps its own copy; the calls pair up, begin before end.

void perspective_pass_save();
void perspective_pass_restore();
void ws_frame_pass_save();
void ws_frame_pass_restore();
void ws_tags_pass_save();
void ws_tags_pass_restore();
void ws_hooks_pass_save();
void ws_hooks_pass_restore();
void ws_interp_pass_save();
void ws_interp_pass_restore();
void ws_mode_pass_save();
void ws_mode_pass_restore();
void ws_sites_pass_save();
void ws_sites_pass_restore();
void gte_pass_save();
void gte_pass_restore();
// The vertex cache journals the cells and ring entries a pass overwrites.
void vertex_cache_pass_begin();
void vertex_cache_pass_end();
