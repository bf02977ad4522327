// The section callbacks of the units above the savestates (the mods), declared here so that the section
// table includes no header above its layer; each is defined by its unit, whose header includes this one.
//
// Threads: the vCPU thread with the machine paused, as every section callback.
#pragma once

#include "native/core/rec.h"

// The "MODS" section (mods.h).
bool nc_mods_state_save(NcBuf *buf);
bool nc_mods_state_load(NcRd *rd, uint32_t version);
