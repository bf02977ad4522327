// The hard-disk cache store: the "CACH" savestate section keeps the cache partitions (3 to 5, the X, Y
// and Z drives) as they were at the save: for partition 0 and each cache partition in use, the start of
// its raw partition bytes, its folders, and its files with a content hash. The contents go once per
// distinct content into a blob store beside the states ("blobs"): gzip files named by their XXH3 128-bit
// hash, compressed in 4 MiB pieces on several threads. An index lets a later save skip unchanged files;
// a load makes each stored partition folder match the state, copying back only the files that differ;
// a collection after each save deletes the blobs no state in the folder uses.
//
// Names from a state are outside input: a path with an empty, "." or ".." component, a leading '/' or
// '\', a backslash, a drive form or a control character is refused, and symbolic links are never
// followed (listed with lstat, never descended into, removed as links).
//
// Threads: the vCPU thread during a save or a load; a stored file borrows up to three threads per
// 16 MiB chunk, each on its own piece.
#pragma once

#include "native/core/rec.h"

#include <cstdint>

#define NC_CACHE_PATH 256          // a relative path with its terminator
#define NC_CACHE_RAW_MAX 524288u   // raw partition bytes kept
#define NC_CACHE_PARTS 6           // partitions 0-5

struct NcCacheFile {
    char path[NC_CACHE_PATH];
    uint64_t size;
    uint64_t mtime_ns;
    uint8_t hash[16];   // XXH3 128, canonical (big-endian high then low)
};

// The section with explicit places (the row callbacks pass the state path, the hard-disk root and the
// kernel's cache partitions; tests pass their own).
bool nc_cache_save(NcBuf *buf, const char *state_path, const char *hdd_root, uint32_t mask);
bool nc_cache_load(NcRd *rd, uint32_t version, const char *state_path, const char *hdd_root);
// What that load would refuse (damage, a copy missing from the store or not whole), found without
// changing the drives or the store.
bool nc_cache_check(NcRd *rd, uint32_t version, const char *state_path, const char *hdd_root);
// Deletes the blobs that no ".qvs" state in the state's folder uses; nothing when one can't be read.
// Blobs written in the last ten minutes stay: a save running in another process may be about to name
// them in its state.
void nc_cache_gc(const char *state_path);

bool nc_cache_state_save(NcBuf *buf);
bool nc_cache_state_load(NcRd *rd, uint32_t version);
bool nc_cache_state_check(NcRd *rd, uint32_t version, const char *path);
