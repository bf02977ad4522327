// Open files: the kernel's table of 16,384 file slots behind the guest's file objects (disc entries, hard-disk
// host files and folders, whole volumes, link objects), the open and close path, and the read path with its
// reader thread (queued reads into guest RAM, device timing, completion at the next kernel entry) and its
// closer thread (commit and close of written host files off the guest-CPU thread).
//
// Guest file object: a 112-byte body (object type 5; a link object has type 7): u16 type word 5 at 0,
// the body's address + 76 at 8, the completion context at 32 (set by FileCompletionInformation: the
// body's address + 80, where the port and its key are), an event of type 1 at 40, the file's own
// completion event (type 0) at 56, the slot index at 72, the disc sector (kind 0) or 1 (folders, kinds 2
// and 3) or 0 (kind-1 file) at 76, the host file's inode number at 104. A request of a file bound to a
// port that names an ApcContext and no APC routine queues a packet there when it completes.
//
// Threads: the table, the exports and completion run on the guest-CPU thread only. The reader and closer
// threads receive copies and duplicate descriptors; they never touch the table or kernel state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/core/disc.h"

struct NcFrame;
struct NcKernel;
struct DirEntry;   // a listing entry (io_dir.cpp)

#define NC_FILE_SLOTS 16384u
#define NC_FILE_BODY 112u           // guest file object body
#define NC_FILE_OFF_COMPLETION 32u  // u32 CompletionContext: 0, or the body's address + NC_FILE_OFF_PORT
#define NC_FILE_OFF_EVENT 40u       // event of type 1
#define NC_FILE_OFF_DONE 56u        // the file's own completion event (type 0)
#define NC_FILE_OFF_SLOT 72u        // slot index
#define NC_FILE_OFF_FSCTX 76u       // file-system context word
#define NC_FILE_OFF_PORT 80u        // the completion port the file is bound to (u32 port body, u32 key)
#define NC_FILE_OFF_INODE 104u
#define NC_FILE_PATH 512u           // path and host with their terminators
#define NC_FILE_MASK 128u
#define NC_FILE_OLD_PATH 320u

#define NC_FILE_DISC 0u             // kinds
#define NC_FILE_HOST 1u
#define NC_FILE_VOLUME 2u
#define NC_FILE_LINK 3u

#define NC_IO_QUEUE 64u             // reads in flight at most; also the closer's ring

// The three classes of access that sharing is about, as bits laid out like the guest's share mode
// (FILE_SHARE_READ 1, FILE_SHARE_WRITE 2, FILE_SHARE_DELETE 4); io_share.h checks them.
#define NC_SHARE_READ 1u
#define NC_SHARE_WRITE 2u
#define NC_SHARE_DELETE 4u
#define NC_SHARE_ALL 7u

// NTSTATUS values of the file exports.
#define NC_STATUS_PENDING 0x00000103u
#define NC_STATUS_INVALID_DEVICE_REQUEST 0xC0000010u
#define NC_STATUS_END_OF_FILE 0xC0000011u
#define NC_STATUS_NO_MEDIA_IN_DEVICE 0xC0000013u
#define NC_STATUS_ACCESS_DENIED 0xC0000022u
#define NC_STATUS_OBJECT_NAME_NOT_FOUND 0xC0000034u
#define NC_STATUS_OBJECT_NAME_COLLISION 0xC0000035u
#define NC_STATUS_OBJECT_PATH_NOT_FOUND 0xC000003Au
#define NC_STATUS_SHARING_VIOLATION 0xC0000043u
#define NC_STATUS_DELETE_PENDING 0xC0000056u
#define NC_STATUS_DEVICE_DATA_ERROR 0xC000009Cu
#define NC_STATUS_MEDIA_WRITE_PROTECTED 0xC00000A2u
#define NC_STATUS_FILE_IS_A_DIRECTORY 0xC00000BAu
#define NC_STATUS_NOT_A_DIRECTORY 0xC0000103u

// One open file (savestate record nc_rec_NcFile: the fields in this order, fd and listing excepted).
struct NcFile {
    bool used;
    uint32_t kind;                 // NC_FILE_DISC, NC_FILE_HOST, NC_FILE_VOLUME, NC_FILE_LINK
    char path[NC_FILE_PATH];       // canonical guest path (a link object: the link's target)
    NcDiscFile disc;               // kind 0 and the disc volume: the disc entry
    char host[NC_FILE_PATH];       // kind 1: the host path
    int32_t fd;                    // not saved: kind-1 file's host descriptor; -1 otherwise
    bool is_dir;
    uint64_t pos;                  // current byte position
    uint32_t dir_next;             // listing: next entry to test
    char mask[NC_FILE_MASK];       // listing: mask of the current scan
    int32_t partition;             // kind 1 and the partition-0 volume; -1 for the disc
    char old_path[NC_FILE_OLD_PATH];   // set-aside copy of an overwritten file's old bytes; empty if none
    uint64_t old_size;             // the file's size when set aside
    bool wrote;                    // bytes were written through this handle
    DirEntry *listing;             // not saved: the current listing, malloc'd (freed at the last close)
    uint32_t nlisting;
    bool async;                    // opened without options 0x10 and 0x20
    bool can_write;                // desired access holds any of 0x52000006
    bool del;                      // delete at the last close
    bool no_buffering;             // options bit 0x8
    uint8_t access;                // NC_SHARE_ classes this file object was granted (0: takes no part in sharing)
    uint8_t share;                 // NC_SHARE_ classes it lets other opens of the same entry have
    uint64_t saved_size;           // savestates only: a kind-1 file's size at the save (0 in the live table)
};

// Beside each slot: the range a synchronous timed read last paid the device time for.
struct NcReadWindow {
    uint64_t start;
    uint64_t end;
};

// ---- the table (io_open.cpp)
NcFile *nc_io_file(uint32_t index);           // slot by index; null past the table
NcReadWindow *nc_io_window(uint32_t index);
// The slot of a handle: an open object of type 5 or 7 whose body names a used slot; null otherwise
// (the exports answer NC_STATUS_INVALID_HANDLE). index and body when asked.
NcFile *nc_io_file_of(NcKernel *k, uint32_t handle, uint32_t *index, uint32_t *body);
// The slot of a file object an export was handed by pointer (its type word 5 naming a used slot); null
// with *status NC_STATUS_INVALID_HANDLE for anything else, or NC_STATUS_ACCESS_VIOLATION with the title's
// fault raised for name when the object is not mapped.
NcFile *nc_io_file_at(NcKernel *k, NcFrame *f, const char *name, uint32_t body, uint32_t *status);
// Lowest free slot, zeroed with its read window (fd and partition -1), marked used; null when the table is full.
NcFile *nc_io_slot_take(uint32_t *index);
// Frees the listing and releases the slot (no descriptor handling).
void nc_io_slot_release(uint32_t index);
// The guest object (type 5 or 7) and a handle for a filled slot; 0 when either cannot be made (the slot
// stays taken: the caller releases it).
uint32_t nc_io_file_handle(NcKernel *k, uint32_t index, uint32_t type);
// Another used kind-1 slot that is no folder with the same host path (only one whose del is set when
// del_only); null for none.
NcFile *nc_io_file_other(const NcFile *self, const char *host, bool del_only);
// Bytes of the file: a disc entry's size, else the descriptor's size (0 without one).
uint64_t nc_io_file_size(const NcFile *f);
// Copies [from, min(to, old_size)) from the set-aside copy into the file (64 KiB pieces, stops at the
// first short read or write); nothing without a copy or when from >= old_size.
void nc_io_regrow(NcFile *f, uint64_t from, uint64_t to);
// Deletes a host folder's contents (and the folder when self); symbolic links are removed, never followed.
bool nc_io_remove_tree(const char *path, bool self);
// Open with the guest's ObjectAttributes words {root, name address, attributes} and share mode: status,
// and on success the handle and the create action (0 superseded, 1 opened, 2 created, 3 overwritten).
uint32_t nc_io_open(NcKernel *k, uint32_t access, uint32_t share, uint32_t attributes_va, uint32_t disposition,
                    uint32_t options, uint32_t *handle, uint32_t *action);
// Resolves a guest name against a root directory handle (0 none, 0xFFFFFFFD "\??\", else an open file's
// path) into out (size NC_FILE_PATH): 0, NC_STATUS_INVALID_HANDLE for a bad root, or 0xC0000033 (name
// invalid) when the joined name exceeds 511 characters: refused, never cut.
uint32_t nc_io_resolve_name(NcKernel *k, uint32_t root, const char *name, char *out);
// The last close of a file or link object (called by the object manager).
void nc_io_close(NcKernel *k, uint32_t body);
// Set-aside folder bookkeeping for savestates: a load claims the folder so it is not emptied.
void nc_io_claim_overwrite_dir();

// ---- reads and completion (io_read.cpp)
// Binds NtReadFile and NtReadFileScatter (nc_io_register binds the open exports).
void nc_io_read_register(NcKernel *k);
// Writes the guest's I/O status block {u32 status, u32 information}; nothing when iosb is 0.
void nc_io_status_block(NcKernel *k, uint32_t iosb, uint32_t status, uint32_t information);
// Finishes a request in place: the event handle's object or else the file's own event is signalled, and
// an APC routine is queued to the current thread with the status block's address.
void nc_io_complete(NcKernel *k, uint32_t handle, uint32_t event, uint32_t apc, uint32_t apc_ctx,
                    uint32_t iosb);
// Finished queued reads: status blocks, events, wake-ups, APCs. Guest-CPU thread only.
void nc_io_poll(NcKernel *k);
// Commits and closes a host descriptor off the guest-CPU thread, then removes set_aside (may be empty);
// done at once when the closer's ring is full or its thread cannot start.
void nc_io_close_later(int fd, const char *name, const char *set_aside);
// Reader state for savestates: reads in flight and reads finished but not completed; the drain flag
// makes the reader stop waiting out device time.
void nc_io_reader_counts(uint32_t *in_flight, uint32_t *done);
void nc_io_set_drain(bool on);
