// For fuzz targets of devices: the state a device reached must come back from its own save, and save
// again to the same bytes. A refusal is a state the emulator writes and cannot read; a difference is a
// field the load changes, so a resumed game would not run on exactly as it was.
#pragma once

#include "native/core/rec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// exact false: the device's load restarts something on purpose (the network card's link negotiation),
// so only the refusal is checked.
inline void state_round_trip(const char *what, bool (*save)(NcBuf *), bool (*load)(NcRd *, uint32_t),
                             uint32_t version, bool exact = true)
{
    NcBuf first = {}, second = {};
    if (!save(&first) || first.failed) {
        fprintf(stderr, "%s: the state could not be saved\n", what);
        abort();
    }
    NcRd rd = nc_rd_make(first.data, first.length);
    if (!load(&rd, version) || rd.overrun) {
        fprintf(stderr, "%s: a state the device reached is refused\n", what);
        abort();
    }
    if (!exact) {
        nc_buf_free(&first);
        return;
    }
    if (!save(&second) || second.failed) {
        fprintf(stderr, "%s: the loaded state could not be saved\n", what);
        abort();
    }
    if (first.length != second.length || memcmp(first.data, second.data, first.length) != 0) {
        uint64_t at = 0;
        while (at < first.length && at < second.length && first.data[at] == second.data[at])
            at++;
        fprintf(stderr, "%s: the state saved after a load differs at byte %llu of %llu (%llu after)\n", what,
                (unsigned long long)at, (unsigned long long)first.length, (unsigned long long)second.length);
        abort();
    }
    nc_buf_free(&first);
    nc_buf_free(&second);
}
