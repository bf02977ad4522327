// Disc reader: the game's XDVDFS disc image as a tree of files, with the mods' overlay laid over it
// (host files that replace or add disc files, and byte patches of disc files).
//
// Threads: lookups and reads run on the guest-CPU thread and the kernel's reader thread at once; image
// reads are positioned and keep no shared position. The overlay is built on one thread before the
// guest runs and is read-only after the seal, except each entry's host descriptor, set once.
#pragma once

#include <cstddef>
#include <cstdint>

#define NC_DISC_SECTOR 2048u
#define NC_DISC_OVERLAY_SECTOR 0xF0000000u   // sectors from here on name overlay entries (+ index)
#define NC_DISC_ATTR_DIR 0x10
#define NC_DISC_ATTR_FILE 0x01                // what overlay files carry
// Largest directory the reader loads. Tree links count 4-byte units in 16 bits, so a written
// directory's entries lie within its first 256 KiB; the rest is room for odd writers. A directory
// that claims more is damage: looked up as absent, never allocated.
#define NC_DISC_DIR_MAX (1u << 20)
#define NC_DISC_PATH_MAX 255                  // characters of a normalised overlay path

// One directory entry as it lies on the disc, its name bytes following (no terminator).
struct __attribute__((packed)) NcXdvdfsEntry {
    uint16_t left;       // left subtree's entry, in 4-byte units from the directory's start; 0/0xFFFF none
    uint16_t right;      // right subtree's entry, the same
    uint32_t sector;     // first sector of the file or sub-directory
    uint32_t size;       // bytes
    uint8_t attr;        // 0x10 = directory
    uint8_t name_len;
};
static_assert(sizeof(NcXdvdfsEntry) == 14, "on-disc entry head");

inline const char *nc_xdvdfs_name(const NcXdvdfsEntry *e)
{
    return (const char *)e + sizeof(NcXdvdfsEntry);
}

// A found entry: an image file or folder, or an overlay entry.
struct NcDiscFile {
    uint32_t sector;     // first sector in the volume; NC_DISC_OVERLAY_SECTOR + index for the overlay
    uint32_t size;       // bytes (a folder: its directory's bytes)
    uint8_t attr;        // 0x10 folder; overlay entries carry 0x01 or 0x10
};

struct NcDiscOverlayFile {
    char key[NC_DISC_PATH_MAX + 1];    // normalised disc path, lower-case: the sort and search key
    char path[NC_DISC_PATH_MAX + 1];   // the same path with its case kept, for listings
    char *host_path;                   // own copy; null = a folder entry
    uint32_t size;                     // the host file's size when added; 0 for a folder
    int32_t order;                     // entries added before this one: the seal's tie-break
    int32_t host_fd;                   // -1 until the first read opens the host file; set once
};

struct NcDiscPatch {
    uint32_t sector;     // the patched file's NcDiscFile sector (overlay sectors included)
    uint64_t offset;     // in the file
    uint32_t len;
    uint8_t *bytes;      // own copy
};

struct NcDiscOverlay {
    NcDiscOverlayFile *entries;   // grows from 64 by doubling
    uint32_t count, capacity;
    uint8_t sealed;               // 1: lookups and listings use it, no more entries are taken
    NcDiscPatch *patches;         // grows from 16 by doubling
    uint32_t patch_count, patch_capacity;
};

struct NcDisc {
    int32_t fd;                   // the image's host descriptor; -1 = no disc
    uint64_t volume_offset;       // byte position of the XDVDFS volume in the image
    uint32_t root_sector;
    uint32_t root_size;
    uint64_t image_size;          // bytes of the image file when opened: every on-disc offset is checked against it
    NcDiscOverlay *overlay;       // none until the first overlay call; kept for the whole run
};

// Zeroes the record, stores fd and finds the volume. On false fd stays stored and open: the caller closes it.
bool nc_disc_open(NcDisc *disc, int fd);
// Closes the descriptor (if any); the overlay stays.
void nc_disc_close(NcDisc *disc);

// Calls fn once per usable entry of a directory held in memory: those the tree reaches in name order,
// then any others in position order; stops when fn returns true (then true). Damaged links, cycles and
// overlapping entries are skipped, never followed twice.
bool nc_disc_dir_each(const void *dir, uint32_t size, bool (*fn)(void *user, const NcXdvdfsEntry *entry),
                      void *user);
// Reads an image folder's directory whole into a fresh buffer (freed by the caller). False for an overlay
// entry, a directory that starts past the image's end or is larger than NC_DISC_DIR_MAX, or a read failure.
// The part of a directory beyond a trimmed image's end reads as zeros, that is as no entries.
bool nc_disc_load_dir(NcDisc *disc, const NcDiscFile *dir, uint8_t **out, uint32_t *size);

// Looks a path up: the sealed overlay first, then the image (names compared in ASCII upper case).
bool nc_disc_find(NcDisc *disc, const char *path, NcDiscFile *out);
// The image alone, whatever the overlay holds.
bool nc_disc_find_orig(NcDisc *disc, const char *path, NcDiscFile *out);

// The file's bytes with the byte patches laid over them.
bool nc_disc_read(NcDisc *disc, const NcDiscFile *file, uint64_t offset, void *buf, uint64_t len);
// The file's bytes from the image or the overlay's host file, without byte patches.
bool nc_disc_read_file(NcDisc *disc, const NcDiscFile *file, uint64_t offset, void *buf, uint64_t len);
// The image alone: false for overlay entries; no byte patches.
bool nc_disc_read_orig(NcDisc *disc, const NcDiscFile *file, uint64_t offset, void *buf, uint64_t len);

// Lays a host file over a disc path (adding the folders the image lacks). False once sealed, for an
// empty path or one longer than NC_DISC_PATH_MAX, or a host path that is not a regular file below 4 GiB.
bool nc_disc_overlay_file(NcDisc *disc, const char *disc_path, const char *host_path);
// Registers a byte patch of a found file; false for len 0, a missing path, a folder or a range past the end.
bool nc_disc_overlay_patch(NcDisc *disc, const char *path, uint64_t offset, const void *bytes, uint32_t len);
// Ends the overlay's set-up: one entry per path (a file beats a folder; of files the last added wins).
void nc_disc_overlay_seal(NcDisc *disc);
// Reports the sealed overlay's direct children of a folder, in sorted order.
void nc_disc_overlay_list(NcDisc *disc, const char *folder,
                          void (*fn)(void *user, const char *name, uint64_t size, bool folder), void *user);
