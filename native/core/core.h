// The core record's boot settings, chosen by the application before boot.
#pragma once

#define NC_LOADSTATE_MAX 512   // savestate path, with its terminator

void nc_core_set_relaunch(int on);          // boot from the launch data page of a relaunch
void nc_core_set_dashboard(int on);         // boot the dashboard program on the hard disk
void nc_core_set_loadstate(const char *path);
int nc_core_relaunch();
int nc_core_dashboard();
const char *nc_core_loadstate();            // "" when none
