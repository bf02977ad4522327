// mkxbe: turns an i386 PE image built for the console into an XBE.
//
//   mkxbe [--title-id HEX] [--version N] [--title NAME] [--retail] [--no-preload SECTION]... IN.exe OUT.xbe
//
// The PE must be linked /fixed /base:0x10000 with its sections on 4 KiB boundaries: the XBE is then the
// same image, its headers (at most 4 KiB, certificate included) in the first page at 0x10000 and every
// section where the PE put it, all preloaded except those named by --no-preload, which the title brings in
// itself (XeLoadSection); such a section may not hold the entry point, the kernel thunk or the TLS
// directory, which the loader needs at boot. Its only imports must be kernel exports by ordinal (the
// import library built from mkdef's output); the kernel thunk is the PE's import address table, whose
// words are already 0x80000000 | ordinal. The entry point and thunk address are stored plain, which the
// console's loader accepts; --retail hides them with the retail keys as signed discs do. The title id
// defaults to 4F4D0000, the version to 0 and the title name to IN's file name without its extension.
#include "native/core/le.h"
#include "native/core/xbe.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define MKXBE_BASE 0x10000u              // where the console loads a title
#define MKXBE_HEADERS_MAX 4096u          // the XBE headers keep to the first page
#define MKXBE_IMAGE_MAX (64u << 20)      // a title larger than the console's RAM could never load
#define MKXBE_PE_SECTIONS_MAX 96u        // the PE format's own limit
#define MKXBE_FILE_ALIGN 4096u           // section data starts on a page of the file, like the headers
#define MKXBE_TITLE_ID 0x4F4D0000u       // "OM" and title number 0
#define MKXBE_MEDIA_TYPES 0x00000003u    // hard disk and console DVD
#define MKXBE_REGIONS 0x00000007u        // North America, Japan and the rest of the world
#define MKXBE_IMAGE_HEADER_BYTES 0x178u  // image header up to the logo fields

// PE layout.
#define PE_MACHINE_I386 0x14Cu
#define PE_MAGIC_PE32 0x10Bu
#define PE_OPT_MIN 96u  // optional header without data directories
#define PE_DIR_IMPORT 1u
#define PE_DIR_TLS 9u
#define PE_SECTION_BYTES 40u
#define PE_SCN_DISCARDABLE 0x02000000u
#define PE_SCN_EXECUTE 0x20000000u
#define PE_SCN_WRITE 0x80000000u
#define PE_IMPORT_DESC_BYTES 20u
#define PE_TLS_DIR_BYTES 24u

struct PeSection {
    char name[9];
    uint32_t rva;
    uint32_t vsize;
    uint32_t raw_ptr;   // file offset of the data
    uint32_t raw_size;  // bytes of data taken: at most vsize
    uint32_t characteristics;
};

struct Pe {
    const uint8_t *bytes;
    uint32_t size;
    uint32_t time_date;
    uint32_t entry_rva;
    uint32_t image_base;
    uint32_t size_of_image;
    uint32_t checksum;
    uint32_t stack_commit;
    uint32_t heap_reserve;
    uint32_t heap_commit;
    uint32_t import_rva;
    uint32_t tls_rva;
    uint32_t thunk_rva;  // kernel import address table; 0 = no imports
    uint32_t nsec;       // sections that load (discardable ones left out)
    PeSection sec[MKXBE_PE_SECTIONS_MAX];
};

struct Options {
    uint32_t title_id;
    uint32_t version;
    const char *title;  // null: from the input's file name
    bool retail;
    const char *no_preload[MKXBE_PE_SECTIONS_MAX];   // section names left out of the preload
    uint32_t nno_preload;
    const char *in;
    const char *out;
};

static const char *g_in;  // input path, named in every message about the image

static bool fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static bool fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "mkxbe: %s: ", g_in);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return false;
}

static uint32_t align_up(uint32_t v, uint32_t a)
{
    return (v + a - 1) & ~(a - 1);
}

// The file bytes of [rva, rva + len), or null unless they lie inside one loading section's data.
static const uint8_t *rva_ptr(const Pe *pe, uint32_t rva, uint32_t len)
{
    for (uint32_t i = 0; i < pe->nsec; i++) {
        const PeSection *s = &pe->sec[i];
        if (rva >= s->rva && (uint64_t)rva + len <= (uint64_t)s->rva + s->raw_size)
            return pe->bytes + s->raw_ptr + (rva - s->rva);
    }
    return nullptr;
}

// A NUL-terminated string at rva inside one section's data, or null.
static const char *rva_str(const Pe *pe, uint32_t rva)
{
    for (uint32_t i = 0; i < pe->nsec; i++) {
        const PeSection *s = &pe->sec[i];
        if (rva < s->rva || rva >= s->rva + s->raw_size)
            continue;
        const char *p = (const char *)pe->bytes + s->raw_ptr + (rva - s->rva);
        return memchr(p, 0, s->rva + s->raw_size - rva) ? p : nullptr;
    }
    return nullptr;
}

static bool pe_sections(Pe *pe, uint32_t table, uint32_t count)
{
    if (count > MKXBE_PE_SECTIONS_MAX)
        return fail("%u sections; a PE image has at most %u", count, MKXBE_PE_SECTIONS_MAX);
    if ((uint64_t)table + (uint64_t)count * PE_SECTION_BYTES > pe->size)
        return fail("the section table runs past the end of the file");
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *h = pe->bytes + table + i * PE_SECTION_BYTES;
        PeSection s = {};
        memcpy(s.name, h, 8);
        s.characteristics = nc_rd32(h + 36);
        if (s.characteristics & PE_SCN_DISCARDABLE)
            continue;
        uint32_t raw = nc_rd32(h + 16);
        s.rva = nc_rd32(h + 12);
        s.vsize = nc_rd32(h + 8) ? nc_rd32(h + 8) : raw;
        s.raw_size = raw < s.vsize ? raw : s.vsize;
        s.raw_ptr = s.raw_size ? nc_rd32(h + 20) : 0;
        if ((uint64_t)s.raw_ptr + s.raw_size > pe->size)
            return fail("the data of section %s runs past the end of the file", s.name);
        if (s.rva < MKXBE_HEADERS_MAX)
            return fail("section %s at rva %#x lies in the first 4 KiB, where the XBE headers go (link with "
                        "/align:4096)", s.name, s.rva);
        if ((uint64_t)s.rva + s.vsize > MKXBE_IMAGE_MAX)
            return fail("section %s ends past 64 MiB, more than the console's memory", s.name);
        if (pe->nsec && s.rva < (uint64_t)pe->sec[pe->nsec - 1].rva + pe->sec[pe->nsec - 1].vsize)
            return fail("section %s overlaps or precedes section %s", s.name, pe->sec[pe->nsec - 1].name);
        pe->sec[pe->nsec++] = s;
    }
    if (pe->nsec == 0)
        return fail("no section to load");
    return true;
}

// The import address table of the kernel imports: every import must be a kernel export by ordinal.
static bool pe_imports(Pe *pe)
{
    if (pe->import_rva == 0)
        return true;
    for (uint32_t i = 0;; i++) {
        const uint8_t *d = rva_ptr(pe, pe->import_rva + i * PE_IMPORT_DESC_BYTES, PE_IMPORT_DESC_BYTES);
        if (!d)
            return fail("the import directory lies outside the loaded sections");
        uint32_t name_rva = nc_rd32(d + 12), iat = nc_rd32(d + 16);
        if (name_rva == 0 && iat == 0)
            break;
        const char *name = rva_str(pe, name_rva);
        if (!name)
            return fail("an import descriptor's module name lies outside the loaded sections");
        if (strcasecmp(name, "xboxkrnl.exe") != 0)
            return fail("imports from %s: a title can import only from xboxkrnl.exe", name);
        if (pe->thunk_rva)
            return fail("more than one import descriptor for xboxkrnl.exe");
        for (uint32_t j = 0;; j++) {
            const uint8_t *w = rva_ptr(pe, iat + j * 4, 4);
            if (!w)
                return fail("the kernel import address table runs outside the loaded sections");
            uint32_t v = nc_rd32(w);
            if (v == 0)
                break;
            if (!(v & 0x80000000u)) {
                const char *fn = rva_str(pe, v + 2);
                return fail("kernel import %s is by name: link against the import library built from mkdef's "
                            "output", fn ? fn : "?");
            }
        }
        pe->thunk_rva = iat;
    }
    return true;
}

static bool pe_parse(const uint8_t *b, uint32_t size, Pe *pe)
{
    memset(pe, 0, sizeof *pe);
    pe->bytes = b;
    pe->size = size;
    if (size < 0x40 || b[0] != 'M' || b[1] != 'Z')
        return fail("not a PE image (no MZ header)");
    uint32_t nt = nc_rd32(b + 0x3C);
    if ((uint64_t)nt + 24 > size || memcmp(b + nt, "PE\0\0", 4) != 0)
        return fail("not a PE image (no PE signature)");
    const uint8_t *coff = b + nt + 4;
    if (nc_rd16(coff) != PE_MACHINE_I386)
        return fail("not an i386 image (machine %#x)", nc_rd16(coff));
    uint32_t nsections = nc_rd16(coff + 2);
    pe->time_date = nc_rd32(coff + 4);
    uint32_t opt_size = nc_rd16(coff + 16);
    uint32_t opt_at = nt + 24;
    if (opt_size < PE_OPT_MIN || (uint64_t)opt_at + opt_size > size)
        return fail("the optional header is cut short");
    const uint8_t *opt = b + opt_at;
    if (nc_rd16(opt) != PE_MAGIC_PE32)
        return fail("not a 32-bit PE image (optional header magic %#x)", nc_rd16(opt));
    pe->entry_rva = nc_rd32(opt + 16);
    pe->image_base = nc_rd32(opt + 28);
    pe->size_of_image = nc_rd32(opt + 56);
    pe->checksum = nc_rd32(opt + 64);
    pe->stack_commit = nc_rd32(opt + 76);
    pe->heap_reserve = nc_rd32(opt + 80);
    pe->heap_commit = nc_rd32(opt + 84);
    uint32_t ndirs = nc_rd32(opt + 92);
    if ((uint64_t)ndirs * 8 > opt_size - PE_OPT_MIN)
        return fail("the data directories run past the optional header");
    if (ndirs > PE_DIR_IMPORT)
        pe->import_rva = nc_rd32(opt + PE_OPT_MIN + PE_DIR_IMPORT * 8);
    if (ndirs > PE_DIR_TLS)
        pe->tls_rva = nc_rd32(opt + PE_OPT_MIN + PE_DIR_TLS * 8);

    if (pe->image_base != MKXBE_BASE)
        return fail("image base %#x, not %#x (link with /fixed /base:%#x)", pe->image_base, MKXBE_BASE, MKXBE_BASE);
    if (!pe_sections(pe, opt_at + opt_size, nsections))
        return false;

    bool entry_ok = false;
    for (uint32_t i = 0; i < pe->nsec; i++) {
        const PeSection *s = &pe->sec[i];
        if ((s->characteristics & PE_SCN_EXECUTE) && pe->entry_rva >= s->rva && pe->entry_rva - s->rva < s->vsize)
            entry_ok = true;
    }
    if (!entry_ok)
        return fail("entry point rva %#x is not inside an executable section", pe->entry_rva);
    if (pe->tls_rva && !rva_ptr(pe, pe->tls_rva, PE_TLS_DIR_BYTES))
        return fail("the TLS directory lies outside the loaded sections");
    return pe_imports(pe);
}

static bool no_preload(const Options *o, const char *name)
{
    for (uint32_t i = 0; i < o->nno_preload; i++)
        if (strcmp(o->no_preload[i], name) == 0)
            return true;
    return false;
}

static bool holds(const PeSection *s, uint32_t rva)
{
    return rva && rva >= s->rva && rva - s->rva < s->vsize;
}

// Every --no-preload name is a loading section, and none holds what the loader reads at boot.
static bool check_no_preload(const Pe *pe, const Options *o)
{
    for (uint32_t i = 0; i < o->nno_preload; i++) {
        const PeSection *s = nullptr;
        for (uint32_t j = 0; j < pe->nsec && !s; j++)
            if (strcmp(pe->sec[j].name, o->no_preload[i]) == 0)
                s = &pe->sec[j];
        if (!s)
            return fail("--no-preload %s: no such section", o->no_preload[i]);
        if (holds(s, pe->entry_rva) || holds(s, pe->thunk_rva) || holds(s, pe->tls_rva))
            return fail("--no-preload %s: the section holds the entry point, the kernel thunk or the TLS directory",
                        s->name);
    }
    return true;
}

// UTF-8 text into at most max UTF-16 units; cut = drop what does not fit instead of failing.
static bool utf16_from_utf8(const char *text, uint16_t *out, uint32_t max, bool cut, uint32_t *units)
{
    const unsigned char *p = (const unsigned char *)text;
    uint32_t n = 0;
    while (*p) {
        uint32_t c = *p++;
        uint32_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (more == 4 || (c & 0xC0) == 0x80)
            return fail("the title name is not UTF-8");
        c &= 0x7F >> more;
        for (uint32_t k = 0; k < more; k++, p++) {
            if ((*p & 0xC0) != 0x80)
                return fail("the title name is not UTF-8");
            c = (c << 6) | (*p & 0x3F);
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            return fail("the title name is not UTF-8");
        uint32_t need = c >= 0x10000 ? 2 : 1;
        if (n + need > max) {
            if (cut)
                break;
            return fail("the title name is longer than %u UTF-16 units", max);
        }
        if (need == 2) {
            out[n++] = (uint16_t)(0xD800 | ((c - 0x10000) >> 10));
            out[n++] = (uint16_t)(0xDC00 | ((c - 0x10000) & 0x3FF));
        } else {
            out[n++] = (uint16_t)c;
        }
    }
    *units = n;
    return true;
}

// The headers in hdr (MKXBE_HEADERS_MAX bytes, zeroed) and the section data's file offsets in raw_at.
static bool build_headers(const Pe *pe, const Options *o, uint8_t *hdr, uint32_t *raw_at, uint32_t *file_size)
{
    uint32_t n = pe->nsec;
    uint32_t cert = MKXBE_IMAGE_HEADER_BYTES;
    uint32_t sections = cert + HLE_XBE_CERT_BYTES;
    uint32_t counters = sections + n * HLE_XBE_SECTION_SIZE;  // u16 shared-page counts, one per boundary
    uint32_t p = counters + 2 * (n + 1);
    uint32_t empty_thunk = 0;
    if (!pe->thunk_rva) {
        p = align_up(p, 4);
        empty_thunk = p;  // a lone zero word: a thunk with no imports
        p += 4;
    }
    uint32_t names = p;
    for (uint32_t i = 0; i < n; i++)
        p += (uint32_t)strlen(pe->sec[i].name) + 1;
    uint32_t libs = align_up(p, 4);
    uint32_t size_of_headers = libs;
    if (size_of_headers > MKXBE_HEADERS_MAX)
        return fail("%u sections do not fit in the 4 KiB of XBE headers", n);

    uint16_t title[HLE_XBE_TITLE_NAME_UNITS] = {};
    uint32_t units = 0;
    if (o->title) {
        if (!utf16_from_utf8(o->title, title, HLE_XBE_TITLE_NAME_UNITS, false, &units))
            return false;
    } else {
        const char *slash = strrchr(o->in, '/');
        char stem[256];
        snprintf(stem, sizeof stem, "%s", slash ? slash + 1 : o->in);
        char *dot = strrchr(stem, '.');
        if (dot && dot != stem)
            *dot = 0;
        if (!utf16_from_utf8(stem, title, HLE_XBE_TITLE_NAME_UNITS, true, &units))
            return false;
    }

    uint32_t size_of_image = MKXBE_HEADERS_MAX;
    for (uint32_t i = 0; i < n; i++)
        if (pe->sec[i].rva + pe->sec[i].vsize > size_of_image)
            size_of_image = pe->sec[i].rva + pe->sec[i].vsize;
    size_of_image = align_up(size_of_image, 4096);

    uint32_t entry = MKXBE_BASE + pe->entry_rva;
    uint32_t thunk = MKXBE_BASE + (pe->thunk_rva ? pe->thunk_rva : empty_thunk);
    if (o->retail) {
        entry ^= HLE_XBE_ENTRY_KEY_RETAIL;
        thunk ^= HLE_XBE_THUNK_KEY_RETAIL;
    }

    nc_wr32(hdr + HLE_XBE_OFF_MAGIC, HLE_XBE_MAGIC);
    nc_wr32(hdr + HLE_XBE_OFF_BASE, MKXBE_BASE);
    nc_wr32(hdr + HLE_XBE_OFF_SIZE_OF_HEADERS, size_of_headers);
    nc_wr32(hdr + HLE_XBE_OFF_SIZE_OF_IMAGE, size_of_image);
    nc_wr32(hdr + HLE_XBE_OFF_SIZE_OF_IMAGE_HEADER, MKXBE_IMAGE_HEADER_BYTES);
    nc_wr32(hdr + HLE_XBE_OFF_TIME_DATE, pe->time_date);
    nc_wr32(hdr + HLE_XBE_OFF_CERTIFICATE, MKXBE_BASE + cert);
    nc_wr32(hdr + HLE_XBE_OFF_SECTION_COUNT, n);
    nc_wr32(hdr + HLE_XBE_OFF_SECTIONS, MKXBE_BASE + sections);
    nc_wr32(hdr + HLE_XBE_OFF_ENTRY, entry);
    nc_wr32(hdr + HLE_XBE_OFF_TLS, pe->tls_rva ? MKXBE_BASE + pe->tls_rva : 0);
    nc_wr32(hdr + HLE_XBE_OFF_STACK_COMMIT, pe->stack_commit);
    nc_wr32(hdr + HLE_XBE_OFF_HEAP_RESERVE, pe->heap_reserve);
    nc_wr32(hdr + HLE_XBE_OFF_HEAP_COMMIT, pe->heap_commit);
    nc_wr32(hdr + HLE_XBE_OFF_PE_BASE, pe->image_base);
    nc_wr32(hdr + HLE_XBE_OFF_PE_SIZE_OF_IMAGE, pe->size_of_image);
    nc_wr32(hdr + HLE_XBE_OFF_PE_CHECKSUM, pe->checksum);
    nc_wr32(hdr + HLE_XBE_OFF_PE_TIME_DATE, pe->time_date);
    nc_wr32(hdr + HLE_XBE_OFF_KERNEL_THUNK, thunk);
    nc_wr32(hdr + HLE_XBE_OFF_LIB_COUNT, 0);
    nc_wr32(hdr + HLE_XBE_OFF_LIBS, MKXBE_BASE + libs);

    uint8_t *c = hdr + cert;
    nc_wr32(c + HLE_XBE_CERT_SIZE, HLE_XBE_CERT_BYTES);
    nc_wr32(c + HLE_XBE_CERT_TIME_DATE, pe->time_date);
    nc_wr32(c + HLE_XBE_CERT_TITLE_ID, o->title_id);
    memcpy(c + HLE_XBE_CERT_TITLE_NAME, title, units * 2);
    nc_wr32(c + HLE_XBE_CERT_MEDIA_TYPES, MKXBE_MEDIA_TYPES);
    nc_wr32(c + HLE_XBE_CERT_REGION, MKXBE_REGIONS);
    nc_wr32(c + HLE_XBE_CERT_VERSION, o->version);

    uint32_t at = MKXBE_FILE_ALIGN;  // file offset of the next section's data
    p = names;
    for (uint32_t i = 0; i < n; i++) {
        const PeSection *s = &pe->sec[i];
        uint8_t *h = hdr + sections + i * HLE_XBE_SECTION_SIZE;
        uint32_t flags = no_preload(o, s->name) ? 0 : HLE_XBE_SECTION_PRELOAD;
        if (s->characteristics & PE_SCN_WRITE)
            flags |= HLE_XBE_SECTION_WRITABLE;
        if (s->characteristics & PE_SCN_EXECUTE)
            flags |= HLE_XBE_SECTION_EXECUTABLE;
        raw_at[i] = at;
        nc_wr32(h + HLE_XBE_SEC_FLAGS, flags);
        nc_wr32(h + HLE_XBE_SEC_VA, MKXBE_BASE + s->rva);
        nc_wr32(h + HLE_XBE_SEC_VSIZE, s->vsize);
        nc_wr32(h + HLE_XBE_SEC_RAW, at);
        nc_wr32(h + HLE_XBE_SEC_RAW_SIZE, s->raw_size);
        nc_wr32(h + HLE_XBE_SEC_NAME, MKXBE_BASE + p);
        nc_wr32(h + HLE_XBE_SEC_HEAD_REFS, MKXBE_BASE + counters + 2 * i);
        nc_wr32(h + HLE_XBE_SEC_TAIL_REFS, MKXBE_BASE + counters + 2 * (i + 1));
        memcpy(hdr + p, s->name, strlen(s->name));
        p += (uint32_t)strlen(s->name) + 1;
        at = align_up(at + s->raw_size, MKXBE_FILE_ALIGN);
    }
    *file_size = at;
    return true;
}

static bool read_input(const char *path, uint8_t **bytes, uint32_t *size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fail("%s", strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > (off_t)MKXBE_IMAGE_MAX) {
        close(fd);
        return fail(S_ISREG(st.st_mode) ? "larger than the console's 64 MiB" : "not a regular file");
    }
    *size = (uint32_t)st.st_size;
    *bytes = (uint8_t *)malloc(*size ? *size : 1);
    uint32_t got = 0;
    while (*bytes && got < *size) {
        ssize_t r = read(fd, *bytes + got, *size - got);
        if (r <= 0)
            break;
        got += (uint32_t)r;
    }
    close(fd);
    if (!*bytes || got != *size)
        return fail("can't be read");
    return true;
}

static bool write_output(const char *path, const uint8_t *bytes, uint32_t size)
{
    char tmp[4096];
    if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp%d", path, (int)getpid()) >= sizeof tmp) {
        fprintf(stderr, "mkxbe: %s: path too long\n", path);
        return false;
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (uint32_t done = 0; ok && done < size;) {
        ssize_t w = write(fd, bytes + done, size - done);
        ok = w > 0;
        done += ok ? (uint32_t)w : 0;
    }
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    if (ok && rename(tmp, path) == 0)
        return true;
    fprintf(stderr, "mkxbe: %s: %s\n", path, strerror(errno));
    if (fd >= 0)
        unlink(tmp);
    return false;
}

static bool parse_u32(const char *text, int radix, uint32_t *out)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, radix);
    if (errno || end == text || *end || v > 0xFFFFFFFFull || text[0] == '-')
        return false;
    *out = (uint32_t)v;
    return true;
}

static int usage()
{
    fprintf(stderr, "usage: mkxbe [--title-id HEX] [--version N] [--title NAME] [--retail] [--no-preload SECTION]... "
                    "IN.exe OUT.xbe\n");
    return 2;
}

int main(int argc, char **argv)
{
    Options o = {};
    o.title_id = MKXBE_TITLE_ID;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(a, "--title-id") == 0 && has_value) {
            if (!parse_u32(argv[++i], 16, &o.title_id)) {
                fprintf(stderr, "mkxbe: --title-id %s: not a 32-bit hexadecimal number\n", argv[i]);
                return 2;
            }
        } else if (strcmp(a, "--version") == 0 && has_value) {
            if (!parse_u32(argv[++i], 0, &o.version)) {
                fprintf(stderr, "mkxbe: --version %s: not a 32-bit number\n", argv[i]);
                return 2;
            }
        } else if (strcmp(a, "--title") == 0 && has_value) {
            o.title = argv[++i];
        } else if (strcmp(a, "--retail") == 0) {
            o.retail = true;
        } else if (strcmp(a, "--no-preload") == 0 && has_value) {
            if (o.nno_preload == MKXBE_PE_SECTIONS_MAX) {
                fprintf(stderr, "mkxbe: more than %u --no-preload sections\n", MKXBE_PE_SECTIONS_MAX);
                return 2;
            }
            o.no_preload[o.nno_preload++] = argv[++i];
        } else if (a[0] == '-' && a[1] != 0) {
            return usage();
        } else if (!o.in) {
            o.in = a;
        } else if (!o.out) {
            o.out = a;
        } else {
            return usage();
        }
    }
    if (!o.out)
        return usage();
    g_in = o.in;

    uint8_t *in = nullptr;
    uint32_t in_size = 0;
    static Pe pe;
    static uint8_t hdr[MKXBE_HEADERS_MAX];
    static uint32_t raw_at[MKXBE_PE_SECTIONS_MAX];
    uint32_t out_size = 0;
    uint8_t *out = nullptr;
    bool ok = read_input(o.in, &in, &in_size) && pe_parse(in, in_size, &pe) && check_no_preload(&pe, &o) &&
              build_headers(&pe, &o, hdr, raw_at, &out_size);
    if (ok) {
        out = (uint8_t *)calloc(out_size, 1);
        ok = out || fail("out of memory");
    }
    if (ok) {
        memcpy(out, hdr, MKXBE_HEADERS_MAX);
        for (uint32_t i = 0; i < pe.nsec; i++)
            memcpy(out + raw_at[i], in + pe.sec[i].raw_ptr, pe.sec[i].raw_size);
        ok = write_output(o.out, out, out_size);
    }
    free(out);
    free(in);
    return ok ? 0 : 1;
}
