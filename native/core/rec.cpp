/*
 * Writes and reads savestate sections through field tables instead of whole-struct copies, so a
 * section of an older version still loads. nc_rec_put walks a table into an NcBuf, nc_rec_get
 * walks the same table against an NcRd, and nested records recurse through nc_recs_put and
 * nc_recs_get. Errors stick in the buffer's failed flag or the reader's overrun flag, so a caller
 * can run a whole sequence and check once at the end. The failure text and the trace switch are
 * process-wide.
 */
#include "native/core/rec.h"

#include "native/core/log.h"
#include "native/core/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-native-state";

#define REC_FIRST_CAPACITY 4096u
#define REC_FAIL_MAX 200           // the failure detail with its terminator

static char g_fail[REC_FAIL_MAX];  // first detail of the current load; "" = none
static int g_trace = -1;           // -1 until NC_STATE_TRACE was read, else 0 or 1

void nc_buf_put(NcBuf *buf, const void *src, uint64_t len)
{
    if (len == 0 || buf->failed)
        return;
    // Keeps need below 2^63, so neither the sum nor the doubling below can wrap.
    if (len > UINT64_MAX / 2 - buf->length) {
        buf->failed = true;
        return;
    }
    uint64_t need = buf->length + len;
    if (need > buf->capacity) {
        uint64_t cap = buf->capacity ? buf->capacity : REC_FIRST_CAPACITY;
        while (cap < need)
            cap *= 2;
        // A failed realloc leaves the old block valid; data keeps pointing to it, so nc_buf_free
        // still releases it.
        void *grown = realloc(buf->data, cap);
        if (!grown) {
            buf->failed = true;
            return;
        }
        buf->data = (uint8_t *)grown;
        buf->capacity = cap;
    }
    memcpy(buf->data + buf->length, src, len);
    buf->length = need;
}

// Grows to exactly capacity, with no rounding; later puts double from there: after reserving
// 10000, a need of 10001 bytes gives 20000.
void nc_buf_reserve(NcBuf *buf, uint64_t capacity)
{
    if (buf->failed || capacity <= buf->capacity)
        return;
    void *grown = realloc(buf->data, capacity);
    if (!grown) {
        buf->failed = true;
        return;
    }
    buf->data = (uint8_t *)grown;
    buf->capacity = capacity;
}

void nc_buf_free(NcBuf *buf)
{
    free(buf->data);
    *buf = NcBuf{};
}

NcRd nc_rd_make(const void *data, uint64_t length)
{
    return NcRd{(const uint8_t *)data, length, 0, false};
}

const uint8_t *nc_rd_ptr(NcRd *rd, uint64_t len)
{
    // Compares with what remains rather than adding to pos, which could wrap for a huge len. pos
    // never passes length, so the subtraction can't wrap either.
    if (rd->overrun || len > rd->length - rd->pos) {
        rd->overrun = true;
        return nullptr;
    }
    const uint8_t *p = rd->data + rd->pos;
    rd->pos += len;
    return p;
}

bool nc_rd_get(NcRd *rd, void *dst, uint64_t len)
{
    const uint8_t *p = nc_rd_ptr(rd, len);
    if (!p) {
        memset(dst, 0, len);
        return false;
    }
    memcpy(dst, p, len);
    return true;
}

// The range is half-open: since 2 and until 5 means versions 2, 3 and 4.
static bool stored(const NcField *f, uint32_t version)
{
    return version >= f->since && (f->until == 0 || version < f->until);
}

void nc_rec_put(NcBuf *buf, const NcRec *rec, const void *obj)
{
    const uint8_t *base = (const uint8_t *)obj;
    for (uint32_t i = 0; i < rec->count; i++) {
        const NcField *f = &rec->fields[i];
        // Writing follows the newest layout: retired fields leave no bytes, and since plays no
        // part.
        if (f->until != 0)
            continue;
        if (f->kind == NC_FIELD_REC)
            nc_recs_put(buf, f->sub, base + f->offset, f->size, f->count);
        else
            nc_buf_put(buf, base + f->offset, (uint64_t)f->size * f->count);
    }
}

void nc_recs_put(NcBuf *buf, const NcRec *rec, const void *base, size_t stride, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        nc_rec_put(buf, rec, (const uint8_t *)base + i * stride);
}

// Three four-byte elements since 1 plus one eight-byte field since 2 take 12 bytes at version 1
// and 20 at version 2.
uint64_t nc_rec_stored_size(const NcRec *rec, uint32_t version)
{
    uint64_t n = 0;
    for (uint32_t i = 0; i < rec->count; i++) {
        const NcField *f = &rec->fields[i];
        if (!stored(f, version))
            continue;
        n += f->kind == NC_FIELD_REC ? nc_rec_stored_size(f->sub, version) * f->count : (uint64_t)f->size * f->count;
    }
    return n;
}

static void skip_field(NcRd *rd, const NcField *f, uint32_t version)
{
    uint64_t n = f->kind == NC_FIELD_REC ? nc_rec_stored_size(f->sub, version) * f->count
                                         : (uint64_t)f->size * f->count;
    nc_rd_ptr(rd, n);
}

void nc_rec_get(NcRd *rd, const NcRec *rec, void *obj, uint32_t version)
{
    uint8_t *base = (uint8_t *)obj;
    for (uint32_t i = 0; i < rec->count; i++) {
        const NcField *f = &rec->fields[i];
        if (version < f->since) {
            if (f->until == 0 && nc_state_trace())
                nc_log(k_tag, "%s.%s: not in version %u, default kept", rec->name, f->name, version);
        } else if (f->until != 0) {
            // Older sections still hold the bytes of a retired field; they must be stepped over,
            // or the fields after it would be read from the wrong position.
            if (version < f->until)
                skip_field(rd, f, version);
        } else if (f->kind == NC_FIELD_REC) {
            nc_recs_get(rd, f->sub, base + f->offset, f->size, f->count, version);
        } else {
            nc_rd_get(rd, base + f->offset, (uint64_t)f->size * f->count);
            // A bool holding another byte than 0 or 1 is undefined in C++: such a record is damage, and
            // the section is refused like one cut short.
            if (f->kind == NC_FIELD_BOOL)
                for (uint32_t b = 0; b < f->size * f->count; b++)
                    if (base[f->offset + b] > 1) {
                        // The byte is cleared so that obj holds a valid bool; overrun makes every
                        // later nc_rd_get zero-fill.
                        base[f->offset + b] = 0;
                        rd->overrun = true;
                    }
        }
    }
}

void nc_recs_get(NcRd *rd, const NcRec *rec, void *base, size_t stride, uint32_t count, uint32_t version)
{
    for (uint32_t i = 0; i < count; i++)
        nc_rec_get(rd, rec, (uint8_t *)base + i * stride, version);
}

void nc_state_fail(const char *format, ...)
{
    if (g_fail[0])
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(g_fail, sizeof g_fail, format, ap);
    va_end(ap);
}

const char *nc_state_fail_text()
{
    return g_fail;
}

void nc_state_fail_clear()
{
    g_fail[0] = 0;
}

bool nc_state_trace()
{
    // Read once and cached: settings loaded later don't change the answer.
    if (g_trace < 0) {
        g_trace = nc_settings()->nc_state_trace != 0;
    }
    return g_trace == 1;
}
