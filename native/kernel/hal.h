// HAL, AV, SMBus and the other executive exports that are not memory, I/O, threads or synchronisation:
// the return to the firmware with the relaunch of another XBE, shutdown, the SMC's power-off and reset,
// the AV (video encoder) exports, PCI and SMBus access, the tray state, the network PHY and a few exports
// that only need an answer. Also the launch data page that carries a relaunch's parameters from one title
// to the next through "relaunch.bin" beside the hard-disk folder.
//
// Launch data page, 4096 bytes of guest memory that the data export LaunchDataPage points to: u32
// launch type at 0 (1 = the dashboard), the launch path at 8 (520 bytes, NUL-terminated: a device path
// under "\Device\CdRom0" or "\Device\Harddisk0\PartitionN" in which ';' separates the folder from the XBE
// file name), the first launch-data word at 1024 (for the dashboard, its reason code). The other bytes
// are carried unchanged.
//
// Threads: guest-CPU thread only (kernel calls and the boot).
#pragma once

#include <cstddef>
#include <cstdint>

struct NcKernel;

#define NC_LAUNCH_PAGE 4096u
#define NC_LAUNCH_TYPE 0u            // offsets in the page
#define NC_LAUNCH_PATH 8u
#define NC_LAUNCH_PATH_MAX 520u
#define NC_LAUNCH_DATA 1024u
#define NC_LAUNCH_DASHBOARD 1u       // launch type of a dashboard launch

// The host path of relaunch.bin ("%s/../relaunch.bin" over the hard-disk root); false when it does not
// fit in size.
bool nc_kernel_relaunch_file(char *buf, size_t size);

// Reads relaunch.bin into page and deletes it, whatever it held. True only for a regular file of exactly
// NC_LAUNCH_PAGE bytes, read whole.
bool nc_kernel_relaunch_take(uint8_t page[NC_LAUNCH_PAGE]);

// The XBE path a launch data page names, with '\' for ';', canonical (nc_io_launch_path). False, with
// why the path was refused in *why (when why is not null), when the launch path is not under the disc or
// partitions 1 to 5, names nothing after the device, is refused by nc_io_launch_path, or does not fit
// in size: never cut.
bool nc_kernel_launch_xbe(const uint8_t *page, char *xbe, size_t size, const char **why = nullptr);

// Gives the new title the page that relaunch.bin carried, in a contiguous page the LaunchDataPage export
// points to.
void nc_kernel_launch_page_restore(NcKernel *kernel, const uint8_t *page);

// The AV saved data address: a display surface one title hands to the next.
uint32_t nc_kernel_av_saved();
void nc_kernel_av_saved_set(uint32_t address);
