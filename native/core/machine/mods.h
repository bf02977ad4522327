// Mods manager, the core's side of mods and cheats: reads the manifest the application prepared, lays
// host files and byte patches over the disc's files, keeps byte patches of title-update programs on the
// hard disk for the reads of them, sets the vertical-blank rate, compiles the cheats and, once bound to
// guest memory, runs the memory scanner and the cheats once per vertical blank. Also the "MODS" savestate
// section: the program patches a state was made with, reconciled after a load with this run's.
//
// Threads: nc_mods_set_manifest before boot on the application's thread; nc_mods_host_patch on the
// guest-CPU thread and the kernel's reader thread (the tables are complete before the guest runs);
// everything else on the guest-CPU thread. No locks.
#pragma once

#include "native/core/rec.h"

#include <cstddef>
#include <cstdint>

#define NC_MODS_MANIFEST_MAX 512
#define NC_MODS_PATCH_MAX 256     // bytes of one patch
#define NC_MODS_XBE_MAX 128       // characters of a patch's program path, with the terminator
#define NC_MODS_HOST_PATCHES 64
#define NC_MODS_HOST_PATH 320

struct NcDisc;
struct NcVm;
struct NcKernel;
struct NcBuf;
struct NcRd;
struct HleXbeInfo;

// One program patch: applied in this run, remembered from a patch that is off, or read from a savestate.
struct NcModsEntry {
    char xbe[NC_MODS_XBE_MAX];
    uint32_t va;
    uint32_t n;          // 1..NC_MODS_PATCH_MAX
    uint8_t applied;
    uint8_t *old_bytes;  // own copies, n bytes each
    uint8_t *new_bytes;
};

void nc_mods_set_manifest(const char *path);   // read at boot; longer paths are cut
const char *nc_mods_manifest();                // "" when none

// Applies the manifest to the freshly opened disc (and the vertical-blank clock and the cheats).
void nc_mods_install(NcDisc *disc);
// The file patches the kernel's reads take: lays the title-update patches of the host file path over a
// read of it that landed in buf; the patch table's own copy of path when some patch concerns that host
// file, else null (a stable name for a read that completes later on another thread).
void nc_mods_host_patch(const char *path, uint64_t offset, void *buf, uint64_t len);
const char *nc_mods_host_key(const char *path);
// From now on the cheats and the scanner reach guest memory; xbe: the loaded program's header.
void nc_mods_bind(NcVm *vm, const HleXbeInfo *xbe);
// After every system op: acts once per new vertical blank.
void nc_mods_poll();

// Guest memory as the cheats and the reconciliation reach it: mapped RAM only; a write goes through the
// RAM view, waits for the GPU, reports the range dirty and discards translated code there.
bool nc_mods_mem_read(void *user, uint32_t va, void *dst, uint32_t len);
bool nc_mods_mem_write(void *user, uint32_t va, const void *src, uint32_t len);

// Savestate section "MODS" (the boot hands both to the savestates with its console) and the
// reconciliation once a state was loaded (kernel may be null: then nothing is freed).
void nc_mods_after_load(NcKernel *kernel, const char *boot_path);
bool nc_mods_state_save(NcBuf *buf);
bool nc_mods_state_load(NcRd *rd, uint32_t version);

// This run's table (install fills it); exposed for the savestate tests.
bool nc_mods_remember(const char *xbe, uint32_t va, uint32_t n, const uint8_t *old_bytes, const uint8_t *new_bytes,
                      uint8_t applied);
// A fresh process's state: no manifest, no patches, not bound (the cheats are nc_cheats_reset's).
void nc_mods_reset();
