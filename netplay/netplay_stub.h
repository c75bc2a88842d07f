// Rollback netplay: neutral stand-ins until netplay is built. No session ever exists.
#pragma once

struct CpuContext;

int netplay_active();
void netplay_poll();
int netplay_replaying();
