// Savestates: the save and load flow around the container. The application's save thread posts a save
// request and pauses the machine; the vCPU thread takes it at its pause point, parks the device threads,
// drains the disc and file reads, captures the running thread and writes every section. A state is
// loaded only while a fresh game process boots, after the whole console is built.
//
// Until the application shell exists, a save can be requested with the debug property
// "debug.morvo.savestate" = "PATH#N@MS" (either part may be left out): the core's run starts a thread
// that waits until the guest has made N kernel calls (a point that follows the guest's progress, not
// the host's speed), then MS milliseconds of host time, and saves to PATH (nc_state_debug_start).
// "PATH#N1,N2,..." takes one save per mark in turn (at most eight), a '*' in PATH standing for the mark.
//
// Threads: nc_state_save runs on one application thread at a time; nc_state_cpu_work, nc_state_load
// and the section callbacks on the vCPU thread; nc_state_compat on any application
// thread.
#pragma once

#include "native/state/container.h"

#include <cstdint>

struct NcDisc;
struct NcDiscFile;
struct NcKernel;
struct NcFrame;

#define NC_CORE_VERSION_MAX 32
#define NC_STATE_PATH_MAX 512

void nc_state_set_core_version(const char *text);   // at most 31 characters kept
const char *nc_state_core_version();                // "dev" when never set

// What the savestates read of the running console, which the boot builds above them.
struct NcStateMachine {
    NcKernel *kernel;              // and through it the address space
    NcDisc *disc;                  // fd -1 without a disc
    const NcDiscFile *xbe_file;    // the booted program's entry on the disc; only its size for a hard-disk one
    int32_t xbe_fd;                // host descriptor of a hard-disk program, -1 on the disc
    uint32_t title_id;             // the booted program's certificate
    // Positioned read of exactly len bytes of a hard-disk program, as its loader reads it.
    bool (*xbe_read)(int fd, uint64_t offset, void *buf, uint64_t len);
    // The "MODS" section of the mods, a unit above the savestates (null: the section is empty).
    bool (*mods_save)(NcBuf *buf);
    bool (*mods_load)(NcRd *rd, uint32_t version);
};

// The boot records its console once it is built, before any load (a release store); the record stays
// valid while the console runs.
void nc_state_attach(const NcStateMachine *machine);
const NcStateMachine *nc_state_machine();   // null until attached
const char *nc_state_path();      // the state being saved or loaded

// Application side of a save: null on success, else the message.
const char *nc_state_save(const char *path);
// vCPU side, from the kernel's pause point: hands a pending save or load its turn (reason 0 at a kernel
// entry, 1 with every guest thread waiting).
void nc_state_cpu_work(NcKernel *kernel, NcFrame *frame, int reason);
// The attached console's kernel, for the kernel's own sections; null until attached.
NcKernel *nc_state_kernel();
// At boot, with "loadstate=": null on success, else the message.
const char *nc_state_load(const char *path);
// Before a restart into the state: null when it can be loaded, else the message. With a game running,
// every refusal of the load that needs no restart is found here (each section's own check: the cache
// store's copies, the files the game had open), so the game is given up only for a state that loads.
const char *nc_state_compat(const char *path);

// The running game's identity: the fields title_id to ram_size of a header.
void nc_state_identity(NcStateInfo *info);

// Starts the debug save thread when "debug.morvo.savestate" asks for one (see above).
void nc_state_debug_start();
