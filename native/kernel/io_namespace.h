// I/O namespace: the console's object paths and where they live on the host. "\Device\CdRom0" is the
// disc (the disc reader); "\Device\Harddisk0\Partition0" to 9 are the hard disk's partitions, 1 to 9
// as folders "%s/Partition%d" under the hard-disk root and the first 512 KiB of any partition's raw
// bytes in "%s/raw-partition%d.bin"; "\??\X:" drive letters are symbolic links into them.
//
// Threads: everything runs on the guest-CPU thread, except that the application sets the root and the
// device timing before boot, and the reader thread reads the device timing (nc_io_device_time).
#pragma once

#include <cstddef>
#include <cstdint>

struct NcKernel;

#define NC_IO_MAX_LINKS 64        // the console's own links are a handful; titles add a few drive letters
#define NC_IO_LINK_NAME 64        // a link's name with its terminator ("\??\D:")
#define NC_IO_LINK_TARGET 256     // a link's target with its terminator
#define NC_IO_PATH_MAX 512        // a guest path or a host path with its terminator, at every caller
#define NC_IO_ROOT_MAX 256        // the hard-disk root with its terminator
#define NC_IO_MAX_DEPTH 64        // components of a canonical path
#define NC_IO_RAW_BYTES 0x80000u  // raw partition bytes kept: the partition's first 512 KiB

#define NC_IO_DEVICE_DISC (-1)    // nc_io_device_of: the disc
#define NC_IO_DEVICE_NONE (-2)    // nc_io_device_of: no device

// One symbolic link; an empty name marks a free slot.
struct NcLink {
    char name[NC_IO_LINK_NAME];       // for example "\??\D:"
    char target[NC_IO_LINK_TARGET];   // the object path it stands for, for example "\Device\CdRom0"
};

// The emulated device timing that the read path applies.
struct NcDevTime {
    bool on;
    uint32_t disc_latency_us;
    uint32_t disc_rate_kbs;   // kB/s; 0 = latency alone
    uint32_t hdd_latency_us;
    uint32_t hdd_rate_kbs;
};

// Kernel set-up: empties the link table, sets "\??\D:" and "\??\CdRom0:" to the disc, and reads the
// trace switch (NC_TRACE_IO). The root and the device timing are the application's settings and stay.
void nc_io_namespace_init();
bool nc_io_tracing();

// The hard-disk root folder. A path of more than 255 characters is refused (false), not cut; the old
// root stays. Until set: "$XDG_DATA_HOME/ombrix/hdd" (or "~/.local/share/ombrix/hdd").
bool nc_io_set_hdd_root(const char *path);
const char *nc_io_hdd_root();

// Points "\??\D:" at the folder of a program started from the hard disk, canonicalised. A folder that
// nc_io_launch_path refuses is logged and leaves D: as it was (false).
bool nc_io_set_launch_dir(const char *path);

// A program's place as a launch path or the D: drive names it: the canonical path goes into out, which
// must lie on the disc or on partitions 1 to 5. Null when taken, else why it was refused (for a log
// line). A path holding '/', a "." or ".." component or a control character is refused, not resolved:
// the console's own paths never hold them, and a title that writes them is trying to leave its folder.
// So are paths of 512 characters or more and results that do not fit in size: nothing is cut.
const char *nc_io_launch_path(const char *path, char *out, size_t size);

// text with every control character as '?', cut to size - 1 characters: a guest's path for a log line.
const char *nc_io_printable(const char *text, char *out, size_t size);

// Canonical object path: '/' as '\', the drive-letter link "\??\X:" replaced by its target, "." and ".."
// resolved (never above the top), empty components dropped; the result begins with '\'. False (errno
// ENOENT) for a drive letter without a link, and (ENAMETOOLONG) for an input of 512 characters or more,
// more than NC_IO_MAX_DEPTH components, or a result that does not fit in size: never cut.
bool nc_io_canon(const char *path, char *out, size_t size);

// Device of a canonical path: NC_IO_DEVICE_DISC, a partition number 0-9, or NC_IO_DEVICE_NONE.
// rest receives what follows the device (empty or beginning with '\').
int nc_io_device_of(const char *path, const char **rest);

// Host path of a partition path (partitions 1-9; the partition folder is created if missing). Guest
// components match host names without regard to ASCII case (an exact match first). 1: everything was
// found (out in the host's own spelling); 0: only the last component is missing (out: where it would be
// created); -1: an earlier folder is missing or no folder, or the path meets a symbolic link (never
// followed, so the guest stays inside its partition folder), or does not fit in size. rest must be
// canonical: a component that is empty, "." or "..", or holds '/', '\' or a control character is
// refused (-1, EINVAL) whoever passes it, so no caller can hand the host a name that leaves the folder.
int nc_io_host_path(int partition, const char *rest, char *out, size_t size);

// True when guest_path names an existing regular host file on partitions 1 to 5; out gets its host path.
bool nc_io_host_file(const char *guest_path, char *out, size_t size);

// Sets a link (the slot of the same name, compared without regard to case, else the first free one).
// False when the table is full or the name (63) or target (255 characters) would not fit.
bool nc_io_link_set(const char *name, const char *target);
// The target of the link of that name (without regard to case), or null.
const char *nc_io_link_target(const char *name);
// The whole table, NC_IO_MAX_LINKS slots in slot order (savestates save and replace it).
NcLink *nc_io_links();

// The two link exports once their counted strings are read (characters, not terminated): NTSTATUS.
// Create: 0; 0xC0000033 for an empty name, one of more than 63 characters or one holding a zero byte;
// 0xC000003A for a target that does not canonicalise into 255 characters; 0xC000009A when the table is full.
uint32_t nc_io_create_link(const char *name, size_t name_len, const char *target, size_t target_len);
// Delete: 0, or 0xC0000034 when no link has that name.
uint32_t nc_io_delete_link(const char *name, size_t name_len);
// The characters of a guest counted string {u16 length, u16 maximum, u32 address}, at most cap of them
// (not terminated): a longer string yields cap, which callers refuse as too long without the rest being
// read. False when the record or its characters are not mapped.
bool nc_io_counted_chars(NcKernel *k, uint32_t va, char *out, size_t cap, size_t *len);
// Binds IoCreateSymbolicLink and IoDeleteSymbolicLink, which read the guest's counted strings and make
// the calls above (0xC0000005 when a string is not mapped).
void nc_io_namespace_register(NcKernel *kernel);

// Switches the device timing and re-reads its parameters: "%u,%u,%u,%u" (disc latency us, disc kB/s,
// hard-disk latency us, hard-disk kB/s) from NC_DEVTIME, else the property "debug.morvo.devtime";
// numbers missing keep the defaults 125, 27600, 50, 80000.
void nc_io_set_device_time(bool on);
NcDevTime nc_io_device_time();

// Raw partition bytes (partitions 0-9): only the first NC_IO_RAW_BYTES are kept. A read fills buf with
// zeros, then the stored part (a missing or short file leaves zeros); a write stores the kept part and
// drops the rest. False after a host error, which is also logged.
bool nc_io_raw_io(int partition, uint64_t offset, void *buf, uint32_t len, bool write);
