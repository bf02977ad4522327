// Mods preparation: before a game boots, finds the game's mods folders, decides from the run's option
// words ("mod=", "cheat=") which mods and cheats are on, and writes everything the core applies into
// the manifest "mods_run.txt" (file overlays, program patches with IPS records converted to guest
// addresses, the refresh rate, the cheats), whose path it hands to the core.
//
// Threads: the application's main thread, once, before the core thread starts.
#pragma once

#define NC_WIN_MODS_MAX 64         // mods seen per game
#define NC_WIN_MODS_PATH 520       // a search folder's path, with its terminator

// base and data_dir end with a separator (the executable's folder and the data folder; the data folder's
// search folders are skipped when it is the same string). The disc descriptor is duplicated for every
// use. True when a manifest was written and handed to the core.
bool nc_win_mods_prepare(const char *base, const char *data_dir, int disc_fd, const char *const *args, int nargs);
