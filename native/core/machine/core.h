// The core record: the emulated console that the application owns, its boot and its run.
//
// Threads: the setters run on the application's thread before the core thread starts; nc_core_boot and
// nc_core_run run on the one core thread, which becomes the guest-CPU ("vcpu") thread.
#pragma once

#include "native/core/disc.h"
#include "native/core/machine/xbe_loader.h"
#include "native/core/vm.h"
#include "native/kernel/kernel.h"

struct NcCpu;

#define NC_LOADSTATE_MAX 512        // savestate path, with its terminator
#define NC_CORE_PATH_MAX 4096       // guest path of the program to boot, with its terminator
#define NC_CORE_RAM 0x4000000u      // 64 MiB: the retail console
#define NC_CORE_RAM_LARGE 0x8000000u   // 128 MiB: the development console, with NC_RAM_MB=128
#define NC_CORE_BOOT_STACK 0x40000u // the first guest thread's least stack

struct NcCore {
    NcVm vm;            // first: the guest address space
    NcDisc disc;        // the disc volume; fd -1 = no disc
    NcKernel kernel;
    NcXbeInfo xbe;      // the loaded program
    NcCpu *cpu;         // null until the CPU exists
};

void nc_core_set_relaunch(int on);          // boot from the launch data page of a relaunch
void nc_core_set_dashboard(int on);         // boot the dashboard program on the hard disk
void nc_core_set_loadstate(const char *path);
// Why the boot has no disc (the image's path and the host's reason), for the message a boot without the
// disc it needs ends with; null clears it.
void nc_core_set_disc_error(const char *path, const char *reason);
int nc_core_relaunch();
int nc_core_dashboard();
const char *nc_core_loadstate();            // "" when none

// Fills the kernel's out-call record with the layers above it (the devices, the GPU's stutter monitor
// and write tracking, the savestates, the mods); the boot does it first, tests that run the kernel
// beside those layers do it themselves.
void nc_core_kernel_outcalls();

// Builds the machine and loads the program; disc_fd is an open descriptor of the disc image (the core
// owns it from here on) or negative for none. True when the guest is ready to run; false after a fatal
// message (nc_hle_fatal) was recorded, and the record is not used again.
bool nc_core_boot(NcCore *core, int disc_fd);

// Runs the guest until it stops, then logs the stop and the summary.
void nc_core_run(NcCore *core);
