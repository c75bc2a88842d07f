#include "netplay/netplay_stub.h"

int netplay_active() { return 0; }
void netplay_poll() {}
int netplay_replaying() { return 0; }
