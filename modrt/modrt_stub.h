// Mod runtime: neutral stand-ins until the runtime is built. No mod guard is ever active.
#pragma once

int mod_guard_active();
