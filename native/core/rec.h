// Savestate records: the growable writer of one section (NcBuf), the bounded reader of one section
// (NcRd), record schemas (NcRec, NcField) that write and read a record field by field with version
// rules, and the failure detail a section loader leaves for the load's message.
//
// Threads: an NcBuf or NcRd belongs to the one thread that builds or reads its section. The failure
// detail is one static text per process: only one load runs at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// One section being written; zero = empty.
struct NcBuf {
    uint8_t *data;
    uint64_t length;     // bytes written
    uint64_t capacity;   // 4096 at the first allocation, then doubled
    bool failed;         // an allocation failed: every later put is ignored
};

// One section being read; never reads past its end.
struct NcRd {
    const uint8_t *data;
    uint64_t length;
    uint64_t pos;
    bool overrun;        // a read asked for more than remained; set for good
};

enum NcFieldKind : uint32_t {
    NC_FIELD_U8 = 1,     // also byte and character arrays
    NC_FIELD_U16 = 2,
    NC_FIELD_U32 = 3,
    NC_FIELD_U64 = 4,
    NC_FIELD_I32 = 7,
    NC_FIELD_BOOL = 9,
    NC_FIELD_FLOAT = 10,
    NC_FIELD_REC = 12,   // count nested records by sub; size is their stride in memory
};

struct NcRec;

// One member of a record: stored as its raw bytes (size x count), or nested records for NC_FIELD_REC.
struct NcField {
    const char *name;
    uint32_t offset;     // inside the in-memory record
    uint32_t kind;       // NcFieldKind
    uint32_t size;       // element size; the stride for NC_FIELD_REC
    uint32_t count;
    uint16_t since;      // first section version holding the field
    uint16_t until;      // 0, or the version from which it is no longer stored
    const NcRec *sub;    // NC_FIELD_REC only
};

struct NcRec {
    const char *name;
    const NcField *fields;
    uint32_t count;
};

// A field row for member m of record type T: kind, element count and the version that added it. Arrays
// give their element count; the element size is the member's size over it.
#define NC_FIELD(T, m, kind, count, since) \
    {#m, (uint32_t)offsetof(T, m), kind, (uint32_t)(sizeof(((T *)0)->m) / (count)), count, since, 0, nullptr}
#define NC_FIELD_SUB(T, m, sub, count, since)                                                          \
    {#m, (uint32_t)offsetof(T, m), NC_FIELD_REC, (uint32_t)(sizeof(((T *)0)->m) / (count)), count, since, 0, \
     &sub}
#define NC_REC(T, fields) {#T, fields, (uint32_t)(sizeof(fields) / sizeof(fields[0]))}

void nc_buf_put(NcBuf *buf, const void *src, uint64_t len);
void nc_buf_free(NcBuf *buf);
// Makes room for at least capacity bytes at once (a writer that knows its size spares the copies).
void nc_buf_reserve(NcBuf *buf, uint64_t capacity);

// A reader over exactly [data, data + length).
NcRd nc_rd_make(const void *data, uint64_t length);
// Copies the next len bytes; false (dst zero-filled, overrun set) when fewer remain or it overran before.
bool nc_rd_get(NcRd *rd, void *dst, uint64_t len);
// The next len bytes in place; null (overrun set) as above.
const uint8_t *nc_rd_ptr(NcRd *rd, uint64_t len);

void nc_rec_put(NcBuf *buf, const NcRec *rec, const void *obj);
void nc_recs_put(NcBuf *buf, const NcRec *rec, const void *base, size_t stride, uint32_t count);
// Reads a record that a section of version wrote: fields newer than the version keep what obj held.
void nc_rec_get(NcRd *rd, const NcRec *rec, void *obj, uint32_t version);
void nc_recs_get(NcRd *rd, const NcRec *rec, void *base, size_t stride, uint32_t count, uint32_t version);
// Bytes a record of that version takes in a section.
uint64_t nc_rec_stored_size(const NcRec *rec, uint32_t version);

// The first failure detail of the current load (at most 199 characters); later ones are dropped.
void nc_state_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *nc_state_fail_text();   // "" when none
void nc_state_fail_clear();
// NC_STATE_TRACE with a leading decimal number other than 0: trace lines during loads.
bool nc_state_trace();
