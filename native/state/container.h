// Savestate container: one ".qvs" file holding the whole console at one instant. A fixed head (magic
// "QVS1", container version 1, the header NcStateInfo that identifies the game, its disc and the
// machine), a table of sections (NcStateEntry, 32 bytes each) and the sections' bytes back to back.
// Each section belongs to one unit, which writes and reads it through the section table's callbacks.
//
// Threads: nc_state_write runs on the vCPU thread with the machine paused; the readers run on the vCPU
// thread during boot or on an application thread (verify, peek). Message buffers and the failure detail
// are static: two reads, or two writes, never run at once.
#pragma once

#include "native/core/rec.h"

#include <cstdint>

#define NC_STATE_MAGIC "QVS1"
#define NC_STATE_CONTAINER 1u
#define NC_STATE_HEADER_LEN 265u
#define NC_STATE_ENTRY_LEN 32u
#define NC_STATE_MAX_SECTIONS 256u    // a count this high is no file of ours: refused
#define NC_STATE_XBE_PATH 128
#define NC_STATE_MSG 256              // messages carrying values

// The header: the file holds these fields packed in this order (265 bytes).
struct NcStateInfo {
    uint32_t title_id;
    char xbe_path[NC_STATE_XBE_PATH];   // device path of the booted program
    uint32_t xbe_crc;                   // xbe_crc..xbe_spare: the program's identity, compared as one block
    uint32_t xbe_size;
    uint8_t xbe_spare[12];
    uint64_t disc_size;
    uint32_t disc_crc;
    uint32_t ram_size;
    uint64_t guest_ns;
    int64_t saved_at;                   // host seconds since 1970
    uint8_t point;                      // 1 at a kernel entry, 2 with every guest thread waiting
    char core_version[32];
    char origin[48];
};
extern const NcRec nc_rec_NcStateInfo;

// One row of the section table: save appends the section to buf; load restores it from exactly the
// section's bytes and the version the file holds; check, where a unit has one, finds what its load would
// refuse without changing anything (a load from the running game checks before the game is given up).
// A row whose save and load are null belongs to a unit this build does not have yet: it is neither
// written nor required, and a file's section of it is checked and passed over.
struct NcStateSection {
    const char *tag;      // four characters, space-padded
    const char *name;     // what messages print
    uint32_t version;
    uint32_t oldest;
    bool (*save)(NcBuf *buf);
    bool (*load)(NcRd *rd, uint32_t version);
    bool optional;
    void (*absent)();     // a loaded state lacks the section; null = nothing to do
    bool (*check)(NcRd *rd, uint32_t version, const char *path);   // null: the container's checks only
};

// The table of this build, in save and load order.
extern const NcStateSection k_sections[];
extern const uint32_t k_nsections;

// Null on success, else a message. An existing file at path is replaced only by a complete new one.
const char *nc_state_write(const char *path, const NcStateInfo *info, const NcStateSection *table, uint32_t count);
// The head only: true when it is valid and its section count below 256.
bool nc_state_read_info(const char *path, NcStateInfo *info);
// Checks the whole file, then restores every section in table order.
const char *nc_state_read(const char *path, NcStateInfo *info, const NcStateSection *table, uint32_t count);
// Every check of nc_state_read; restores nothing.
const char *nc_state_verify(const char *path, NcStateInfo *info, const NcStateSection *table, uint32_t count);
// Those, then each section's own check against the running console: what a load would refuse, found
// without restoring anything.
const char *nc_state_check(const char *path, NcStateInfo *info, const NcStateSection *table, uint32_t count);
// Calls fn for each section tagged tag (no CRC check): null, or a message.
const char *nc_state_read_section(const char *path, const char *tag,
                                  bool (*fn)(NcRd *rd, uint32_t version, void *user), void *user);
