// Folder listings, volume information, file-system and device controls, device objects with their name
// table, link objects and the refurbishment record in raw partition 0.
//
// Threads: guest-CPU thread only; the listing scratch array and the volume caches serve one call at a time.
#pragma once

#include <cstdint>

struct NcKernel;

#define NC_DIR_LISTING_MAX 2048u   // entries of one listing: far beyond any save or content folder
#define NC_DIR_NAME 64u            // a listed name with its terminator
#define NC_DIR_PARTITIONS 6u       // partitions 0-5 have a row in the disk's partition table
// The time of disc files, volumes and host entries whose status cannot be read: 2001-01-01 in 100 ns
// units since 1601.
#define NC_IO_FIXED_TIME 0x01C0739BEB8F8000ull

// One listing entry (savestate record nc_rec_DirEntry: the fields in this order).
struct DirEntry {
    char name[NC_DIR_NAME];
    uint64_t size;   // 0 for folders
    bool dir;
};

// A link object for the link of that name (compared without regard to case): 0 with its handle, or
// NC_STATUS_OBJECT_NAME_NOT_FOUND, or NC_STATUS_INSUFFICIENT_RESOURCES.
uint32_t nc_io_open_link(NcKernel *k, const char *name, uint32_t *handle);

// The canonical name of a device object in the device table (IoCreateDevice's named devices, the kernel's
// own devices once referenced by name, devices ObInsertObject named); null for any other object.
const char *nc_io_device_name(uint32_t object);
// Names a device object: 0, NC_STATUS_OBJECT_NAME_COLLISION or NC_STATUS_INSUFFICIENT_RESOURCES (table full).
uint32_t nc_io_device_insert(const char *name, uint32_t object);
// The disk's device controls for partition n (0 the whole disk): geometry (0x70000) and partition
// information (0x74004) into the guest's out buffer; NC_STATUS_INVALID_DEVICE_REQUEST for other codes.
uint32_t nc_io_disk_control(NcKernel *k, int partition, uint32_t code, uint32_t out, uint32_t out_len,
                            uint32_t *info);

// Binds the listing, volume, control, device, link-object and refurbishment exports; empties the device
// table and forgets the volume caches.
void nc_io_dir_register(NcKernel *k);

// A format of partition n wrote its FATX header: remembers its sectors per cluster and forgets the cached
// used space. False (nothing stored) for partitions outside the table.
bool nc_io_set_cluster_sectors(int partition, uint32_t sectors);
