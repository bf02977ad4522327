// Mods and cheats of the running game, as the application's manifest lists them.
#pragma once

#define NC_MODS_MANIFEST_MAX 512

void nc_mods_set_manifest(const char *path);   // read at boot; longer paths are cut
const char *nc_mods_manifest();                // "" when none
