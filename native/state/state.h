// Savestates: the container and the version text written into every header.
#pragma once

#define NC_CORE_VERSION_MAX 32

void nc_state_set_core_version(const char *text);   // at most 31 characters kept
const char *nc_state_core_version();                // "dev" when never set
