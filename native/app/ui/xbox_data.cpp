// Disc-image title reader and XPR0 images. Everything read from a file is checked in 64-bit
// arithmetic before use; a malformed image yields a record without a title or image, never a crash.
#include "native/app/ui/xbox_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native/core/le.h"

#define XD_SECTOR 2048u
#define XD_DESC_AT 0x10000u             // volume descriptor: sector 32 of the volume
#define XD_ROOT_MAX 0x400000u           // a root table larger than 4 MiB is not a real disc's
#define XD_ENTRY_HEAD 14u               // directory entry bytes before the name
#define XD_STACK_MAX 64                 // tree walk depth; a balanced tree of 4 MiB is far shallower
// The smallest executable accepted; it also guarantees that the header fields read_xbe takes at
// 0x104 and 0x118 lie inside the buffer.
#define XD_XBE_MIN 512u
#define XD_XBE_MAX 0x0FFFFFFFu
// The version, at byte 172, is the last field and four bytes long: 172 + 4 = 176.
#define XD_CERT_BYTES 176u              // the certificate fields read, up to the version
#define XD_SECTIONS_MAX 256u
#define XD_SECTION_HEAD 56u
#define XD_TITLE_UNITS 40u
#define XD_IMAGE_MAX 1024u              // title and save images are small; larger is refused

// Byte offsets at which the game volume may start inside an image, tried in this order. Sector
// numbers found later count from whichever one matched.
static const uint64_t k_bases[] = {0, 0x18300000, 0xFD90000, 0x2080000, 0x30600000};

// Fills buf completely or fails: pread may return fewer bytes than asked, so it loops, and
// reaching the end of the file early counts as failure. The descriptor's own position is not used
// or moved.
static bool read_at(int fd, uint64_t at, void *buf, uint64_t len)
{
    uint8_t *p = (uint8_t *)buf;
    while (len) {
        ssize_t n = pread(fd, p, len, (off_t)at);
        if (n <= 0)
            return false;
        p += n;
        at += (uint64_t)n;
        len -= (uint64_t)n;
    }
    return true;
}

// Converts up to count units, stopping early at a zero unit, and returns the bytes written without
// the terminator. The output is terminated unless size is 0, when nothing is written.
size_t xd_utf16_to_utf8(const uint16_t *units, size_t count, char *out, size_t size)
{
    if (!size)
        return 0;
    size_t o = 0;
    for (size_t i = 0; i < count && units[i]; i++) {
        uint32_t c = units[i];
        // A high and a low surrogate join into one code point: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. The second unit is consumed here as well.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            i++;
        }
        uint8_t seq[4];
        size_t n;
        // The code point's size picks one to four bytes; 0xE9, for example, takes two and becomes
        // C3 A9.
        if (c < 0x80) {
            seq[0] = (uint8_t)c;
            n = 1;
        } else if (c < 0x800) {
            seq[0] = (uint8_t)(0xC0 | (c >> 6));
            seq[1] = (uint8_t)(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            seq[0] = (uint8_t)(0xE0 | (c >> 12));
            seq[1] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
            seq[2] = (uint8_t)(0x80 | (c & 0x3F));
            n = 3;
        } else {
            seq[0] = (uint8_t)(0xF0 | (c >> 18));
            seq[1] = (uint8_t)(0x80 | ((c >> 12) & 0x3F));
            seq[2] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
            seq[3] = (uint8_t)(0x80 | (c & 0x3F));
            n = 4;
        }
        // Room for the whole sequence and the terminator is needed, so a short buffer cuts the
        // text between characters and not inside one.
        if (o + n + 1 > size)
            break;
        memcpy(out + o, seq, n);
        o += n;
    }
    out[o] = 0;
    return o;
}

// Removes one known image extension in place, whatever its letter case. Only the text from the
// last dot is compared, so other dots in a title survive.
static bool cut_ext(char *s)
{
    char *dot = strrchr(s, '.');
    if (!dot)
        return false;
    static const char *const k_ext[] = {".iso", ".xiso", ".cso", ".cci"};
    for (const char *e : k_ext)
        if (!strcasecmp(dot, e)) {
            *dot = 0;
            return true;
        }
    return false;
}

// Makes a display name from a path: "/d/Game (USA) [v2].xiso.iso" loses its folder, both
// extensions and the bracketed parts and becomes "Game". Returns the length, which is 0 when
// nothing stands outside brackets.
size_t xd_clean_name(const char *path, char *out, size_t size)
{
    if (!size)
        return 0;
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    char file[1024];
    snprintf(file, sizeof file, "%s", base);
    // Two rounds, so that a double extension such as ".xiso.iso" goes entirely; the condition does
    // the work and the body stays empty.
    for (int i = 0; i < 2 && cut_ext(file); i++) {
    }
    size_t o = 0;
    int depth = 0;
    for (const char *p = file; *p && o + 1 < size; p++) {
        if (*p == '(' || *p == '[' || *p == '{') {
            depth++;
            continue;
        }
        // Any closing bracket ends any opening one, as only the depth is counted. A closing
        // bracket at depth 0 is ordinary text and is kept.
        if ((*p == ')' || *p == ']' || *p == '}') && depth > 0) {
            depth--;
            continue;
        }
        if (depth == 0)
            out[o++] = *p;
    }
    // Dropping a bracketed tag leaves the space that stood before it.
    while (o > 0 && out[o - 1] == ' ')
        o--;
    out[o] = 0;
    return o;
}

// Looks a section up by exact name and returns a pointer into xbe itself, so the result lives only
// as long as that buffer. out_size is written only on success.
const uint8_t *xbe_section(const uint8_t *xbe, size_t size, const char *name, size_t *out_size)
{
    // 0x124 is the end of the last header field read, the four bytes at 0x120.
    if (size < 0x124)
        return nullptr;
    uint32_t base = nc_rd32(xbe + 0x104);
    uint32_t count = nc_rd32(xbe + 0x11C);
    uint64_t at = (uint64_t)nc_rd32(xbe + 0x120) - base;   // wraps to a huge value when below base
    if (count > XD_SECTIONS_MAX)
        count = XD_SECTIONS_MAX;
    // The terminator is part of the comparison, so a section whose name merely begins with the
    // wanted one does not match.
    size_t name_len = strlen(name) + 1;
    for (uint32_t i = 0; i < count; i++, at += XD_SECTION_HEAD) {
        // at is compared with size first, because size - at would wrap for a larger at. Later
        // entries lie further on still, so the search ends.
        if (at > size || size - at < XD_SECTION_HEAD)
            break;
        const uint8_t *h = xbe + at;
        uint64_t raw = nc_rd32(h + 12), raw_size = nc_rd32(h + 16);
        // Names are stored as load addresses; taking off the load base gives the offset in the
        // file. With base 0x10000, address 0x10400 is offset 0x400.
        uint64_t name_at = (uint64_t)(uint32_t)(nc_rd32(h + 20) - base);
        if (nc_rd32(h + 20) < base || name_at > size || size - name_at < name_len)
            continue;
        // raw and raw_size are 64-bit, so their sum cannot wrap past the check. An unusable entry
        // is passed over and the next one still gets its turn.
        if (memcmp(xbe + name_at, name, name_len) || raw + raw_size > size)
            continue;
        *out_size = (size_t)raw_size;
        return xbe + raw;
    }
    return nullptr;
}

// Finds "default.xbe" in a root table; true with its sector and size.
static bool find_default(const uint8_t *t, uint32_t size, uint32_t *sector, uint32_t *len)
{
    // Entries still to visit, as offsets in units of four bytes; the root entry is at 0. The walk
    // does not use the tree's name order, so an unsorted table is searched too.
    uint32_t stack[XD_STACK_MAX];
    int top = 0;
    stack[top++] = 0;
    // A table has room for at most this many entries, 146 in 2048 bytes, so child links that form
    // a loop cannot keep the walk running.
    uint32_t budget = size / XD_ENTRY_HEAD;
    while (top > 0 && budget > 0) {
        budget--;
        uint64_t at = (uint64_t)stack[--top] * 4;
        if (at + XD_ENTRY_HEAD > size)
            continue;
        const uint8_t *e = t + at;
        uint16_t left = nc_rd16(e), right = nc_rd16(e + 2);
        // 0xFFFF in the left link marks a place without an entry; its other fields are not used.
        if (left == 0xFFFF)
            continue;
        uint8_t nlen = e[13];
        // The name's length is checked against the table's end before the name, at byte 14, is
        // compared without regard to case.
        if (nlen == 11 && at + XD_ENTRY_HEAD + nlen <= size && !strncasecmp((const char *)e + 14, "default.xbe", 11)) {
            *sector = nc_rd32(e + 4);
            *len = nc_rd32(e + 8);
            return true;
        }
        // 0 means no child, since offset 0 is the root. With a full stack the child is dropped
        // instead of written past the array.
        if (left && top < XD_STACK_MAX)
            stack[top++] = left;
        if (right && top < XD_STACK_MAX)
            stack[top++] = right;
    }
    return false;
}

// Goes from volume descriptor to root table to default.xbe, then to its certificate and image. A
// failed step returns with the fallback values xd_read_game stored still in place. ok is set by
// the certificate alone, so an image may be decoded while ok stays false.
static void read_xbe(int fd, uint64_t file_size, XdGame *g, bool *ok)
{
    uint64_t base = 0;
    uint8_t desc[32];
    bool found = false;
    // The loop leaves the matching descriptor in desc, whose root sector and size are read below.
    for (uint64_t b : k_bases)
        if (b + XD_DESC_AT + 32 <= file_size && read_at(fd, b + XD_DESC_AT, desc, 32) &&
            !memcmp(desc, "MICROSOFT*XBOX*MEDIA", 20)) {
            base = b;
            found = true;
            break;
        }
    if (!found)
        return;
    uint32_t root_sector = nc_rd32(desc + 20), root_size = nc_rd32(desc + 24);
    if (root_size < 1 || root_size > XD_ROOT_MAX)
        return;
    // Sector 264 in a volume at 0x18300000 is at 0x18300000 + 264 * 2048 = 0x18384000.
    uint64_t root_at = base + (uint64_t)root_sector * XD_SECTOR;
    if (root_at > file_size || file_size - root_at < root_size)
        return;
    uint8_t *table = (uint8_t *)malloc(root_size);
    if (!table)
        return;
    uint32_t sector = 0, xbe_size = 0;
    bool have = read_at(fd, root_at, table, root_size) && find_default(table, root_size, &sector, &xbe_size);
    free(table);
    if (!have || xbe_size < XD_XBE_MIN || xbe_size > XD_XBE_MAX)
        return;
    uint64_t xbe_at = base + (uint64_t)sector * XD_SECTOR;
    if (xbe_at > file_size || file_size - xbe_at < xbe_size)
        return;
    // The whole executable is loaded, because the image sections may lie anywhere in it.
    uint8_t *xbe = (uint8_t *)malloc(xbe_size);
    if (!xbe)
        return;
    if (!read_at(fd, xbe_at, xbe, xbe_size) || memcmp(xbe, "XBEH", 4)) {
        free(xbe);
        return;
    }
    uint32_t load_base = nc_rd32(xbe + 0x104);
    uint32_t cert_addr = nc_rd32(xbe + 0x118);
    uint64_t cert = (uint64_t)cert_addr - load_base;
    // The address test must accompany the sum: an address below the load base makes cert wrap, and
    // adding 176 could bring it back to a small number.
    if (cert_addr >= load_base && cert + XD_CERT_BYTES <= xbe_size) {
        const uint8_t *c = xbe + cert;
        g->title_id = nc_rd32(c + 8);
        g->region = nc_rd32(c + 160);
        g->version = nc_rd32(c + 172);
        // The units are copied out one at a time, since the certificate's offset comes from the
        // file and need not be aligned for uint16_t.
        uint16_t units[XD_TITLE_UNITS];
        for (uint32_t i = 0; i < XD_TITLE_UNITS; i++)
            units[i] = nc_rd16(c + 12 + 2 * i);
        // 40 units make at most 120 bytes and a terminator, so no title is cut. The size must stay
        // equal to that of XdGame's name, which receives the whole array; an empty title leaves
        // the file name there.
        char title[128];
        if (xd_utf16_to_utf8(units, XD_TITLE_UNITS, title, sizeof title))
            memcpy(g->name, title, sizeof title);
        *ok = true;
    }
    // The second section is tried only when the first is absent, not when the first fails to
    // decode.
    size_t img_size = 0;
    const uint8_t *img = xbe_section(xbe, xbe_size, "$$XTIMAGE", &img_size);
    if (!img)
        img = xbe_section(xbe, xbe_size, "$$XSIMAGE", &img_size);
    if (img)
        g->image = xd_xpr_decode(img, img_size, &g->image_w, &g->image_h);
    // img points into xbe, so this has to come after the decoding; the decoded pixels are a buffer
    // of their own.
    free(xbe);
}

// Fills g with what can be known without the certificate first, so path and cleaned name are
// usable even when this returns false. The old contents are wiped without being freed: an XdGame
// that still holds an image must go through xd_free_game before reuse.
bool xd_read_game(const char *path, XdGame *g)
{
    memset(g, 0, sizeof *g);
    snprintf(g->path, sizeof g->path, "%s", path);
    xd_clean_name(path, g->name, sizeof g->name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // If fstat fails, file_size stays 0, no volume base passes its range check and the result is
    // false.
    struct stat st;
    if (fstat(fd, &st) == 0)
        g->file_size = (uint64_t)st.st_size;
    bool ok = false;
    read_xbe(fd, g->file_size, g, &ok);
    close(fd);
    // Made after read_xbe, which supplies both numbers; without a certificate it reads
    // "00000000.0".
    snprintf(g->key, sizeof g->key, "%08X.%u", g->title_id, g->version);
    return ok;
}

// Frees the image but not the record. The pointer is cleared, so a second call does nothing.
void xd_free_game(XdGame *g)
{
    free(g->image);
    g->image = nullptr;
}

// --- XPR0 ---

static uint32_t widen5(uint32_t c) { return (c << 3) | (c >> 2); }
// Repeating the top bits at the bottom spreads the range fully: 0 stays 0, 63 becomes 255 and 32
// becomes 130.
static uint32_t widen6(uint32_t c) { return (c << 2) | (c >> 4); }

// 16-bit texels to 0xAARRGGBB.
static uint32_t c565(uint16_t t)
{
    return 0xFF000000u | widen5(t >> 11) << 16 | widen6((t >> 5) & 63) << 8 | widen5(t & 31);
}
// The top bit is the whole alpha: set gives 255, clear gives 0.
static uint32_t c1555(uint16_t t)
{
    return ((t & 0x8000) ? 0xFF000000u : 0) | widen5((t >> 10) & 31) << 16 | widen5((t >> 5) & 31) << 8 |
           widen5(t & 31);
}
// Multiplying by 17 repeats a four-bit value in both halves of the byte: 8 becomes 136 and 15
// becomes 255.
static uint32_t c4444(uint16_t t)
{
    return ((t >> 12) * 17u) << 24 | (((t >> 8) & 15) * 17u) << 16 | (((t >> 4) & 15) * 17u) << 8 | (t & 15) * 17u;
}

// Stores bytes in the order R, G, B, A: 0x80FF4020 becomes FF 40 20 80. The caller keeps x and y
// inside the image.
static void put(uint8_t *out, uint32_t w, uint32_t x, uint32_t y, uint32_t argb)
{
    uint8_t *p = out + ((size_t)y * w + x) * 4;
    p[0] = (uint8_t)(argb >> 16);
    p[1] = (uint8_t)(argb >> 8);
    p[2] = (uint8_t)argb;
    p[3] = (uint8_t)(argb >> 24);
}

// The smallest k with 2^k at least v: 1 gives 0, 5 gives 3, 256 gives 8.
static uint32_t log2_ceil(uint32_t v)
{
    uint32_t k = 0;
    while ((1u << k) < v)
        k++;
    return k;
}

// Gives the texel index, not a byte offset, by interleaving the bits of x and y from the lowest
// up, x first. When one side has no bits left, the other's follow on: x = 3, y = 1 in an 8 x 2
// image gives binary 0111, 7.
static uint64_t swizzle(uint32_t x, uint32_t y, uint32_t kx, uint32_t ky)
{
    uint64_t s = 0;
    uint32_t bit = 0, ix = 0, iy = 0;
    while (ix < kx || iy < ky) {
        if (ix < kx)
            s |= (uint64_t)((x >> ix++) & 1) << bit++;
        if (iy < ky)
            s |= (uint64_t)((y >> iy++) & 1) << bit++;
    }
    return s;
}

// Decodes one 4 x 4 block, 8 bytes for kind 1 and 16 for kinds 3 and 5, into its place in the RGBA
// image. bx and by count blocks.
static void dxt_block(const uint8_t *b, int kind, uint8_t *out, uint32_t w, uint32_t h, uint32_t bx, uint32_t by)
{
    uint8_t alpha[16];
    memset(alpha, 255, sizeof alpha);
    if (kind == 3) {
        // Each byte holds two texels' alpha, the low half first: 0x8F gives 255, then 136.
        for (int k = 0; k < 8; k++) {
            alpha[2 * k] = (uint8_t)((b[k] & 15) * 17);
            alpha[2 * k + 1] = (uint8_t)((b[k] >> 4) * 17);
        }
    } else if (kind == 5) {
        uint32_t a0 = b[0], a1 = b[1];
        uint64_t bits = 0;
        for (int k = 0; k < 6; k++)
            bits |= (uint64_t)b[2 + k] << (8 * k);
        // Sixteen three-bit indices choose between the end values and blends. With a0 = 210 and a1
        // = 0, index 2 gives 6 * 210 / 7 = 180. When a0 is not above a1 there are only four
        // blends, and indices 6 and 7 mean 0 and 255.
        for (int k = 0; k < 16; k++) {
            uint32_t i = (bits >> (3 * k)) & 7, a;
            if (i == 0)
                a = a0;
            else if (i == 1)
                a = a1;
            else if (a0 > a1)
                a = ((8 - i) * a0 + (i - 1) * a1) / 7;
            else if (i <= 5)
                a = ((6 - i) * a0 + (i - 1) * a1) / 5;
            else
                a = i == 6 ? 0 : 255;
            alpha[k] = (uint8_t)a;
        }
    }
    const uint8_t *c = kind == 1 ? b : b + 8;
    uint16_t c0 = nc_rd16(c), c1 = nc_rd16(c + 2);
    uint32_t idx = nc_rd32(c + 4);
    uint32_t col[4][4];   // r, g, b, a
    uint32_t p0 = c565(c0), p1 = c565(c1);
    for (int ch = 0; ch < 3; ch++) {
        // c565 returns 0xAARRGGBB, so red, green and blue sit at shifts 16, 8 and 0.
        uint32_t s = 16 - 8 * ch;
        uint32_t v0 = (p0 >> s) & 255, v1 = (p1 >> s) & 255;
        col[0][ch] = v0;
        col[1][ch] = v1;
        // In kind 1 the order of the two stored colours selects the palette: two blends in thirds,
        // or one average plus a transparent entry. Ends of 255 and 0 give 170 and 85, or 127 and
        // 0. The other kinds use thirds whatever the order.
        if (kind != 1 || c0 > c1) {
            col[2][ch] = (2 * v0 + v1) / 3;
            col[3][ch] = (v0 + 2 * v1) / 3;
        } else {
            col[2][ch] = (v0 + v1) / 2;
            col[3][ch] = 0;
        }
    }
    for (int i = 0; i < 4; i++)
        col[i][3] = 255;
    if (kind == 1 && c0 <= c1)
        col[3][3] = 0;
    for (uint32_t k = 0; k < 16; k++) {
        uint32_t x = bx * 4 + (k & 3), y = by * 4 + k / 4;
        // Blocks at the right and bottom edges may reach past the image: a width of 5 takes two
        // blocks, and only the first column of the second is stored.
        if (x >= w || y >= h)
            continue;
        uint32_t i = (idx >> (2 * k)) & 3;
        uint8_t *p = out + ((size_t)y * w + x) * 4;
        p[0] = (uint8_t)col[i][0];
        p[1] = (uint8_t)col[i][1];
        p[2] = (uint8_t)col[i][2];
        p[3] = kind == 1 ? (uint8_t)col[i][3] : alpha[k];
    }
}

// Reads the header, works out size, layout and bytes needed, and allocates only after all of that
// fits in data. out_w and out_h are written only on success.
uint8_t *xd_xpr_decode(const uint8_t *data, size_t size, uint32_t *out_w, uint32_t *out_h)
{
    if (size < 32 || memcmp(data, "XPR0", 4))
        return nullptr;
    uint64_t start = (uint64_t)nc_rd32(data + 8) + nc_rd32(data + 16);
    if (start >= size)
        return nullptr;
    uint32_t format = nc_rd32(data + 24), sizew = nc_rd32(data + 28);
    uint32_t code = (format >> 8) & 0xFF;
    // The format word holds the sides as powers of two, so 7 means 128. A nonzero size word
    // replaces them: 0x0103F03F means 64 x 64 with rows 128 bytes apart.
    uint64_t w = 1ull << ((format >> 20) & 15), h = 1ull << ((format >> 24) & 15), pitch = 0;
    if (sizew) {
        w = (sizew & 0xFFF) + 1;
        h = ((sizew >> 12) & 0xFFF) + 1;
        pitch = ((uint64_t)(sizew >> 24) + 1) * 64;
    }
    // Checked before any product of the sides is formed; the pixel buffer thus stays within 4 MiB.
    if (w > XD_IMAGE_MAX || h > XD_IMAGE_MAX)
        return nullptr;
    // Counts bytes per texel, not bits. swz marks texels stored in interleaved order, and x_form
    // marks formats whose alpha bits are ignored and read as opaque.
    uint32_t bpp = 0;
    bool swz = false, x_form = false;
    int dxt = 0;
    switch (code) {
    case 0x02: case 0x04: case 0x05: bpp = 2; swz = true; break;
    case 0x03: bpp = 2; swz = true; x_form = true; break;
    case 0x06: bpp = 4; swz = true; break;
    case 0x07: bpp = 4; swz = true; x_form = true; break;
    case 0x0C: dxt = 1; break;
    case 0x0E: dxt = 3; break;
    case 0x0F: dxt = 5; break;
    case 0x10: case 0x11: case 0x12: case 0x1D: bpp = code == 0x12 ? 4 : 2; break;
    case 0x1C: bpp = 2; x_form = true; break;
    case 0x1E: bpp = 4; x_form = true; break;
    default: return nullptr;
    }
    uint64_t need;
    uint64_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    if (dxt)
        need = start + bw * bh * (dxt == 1 ? 8 : 16);
    else {
        // Swizzled data has no padded rows, and without a size word there is no stored pitch, so
        // rows are taken as tightly packed.
        if (swz || !sizew)
            pitch = w * bpp;
        // The last row counts only its texels, so data that ends without the final row's padding
        // is accepted.
        need = start + w * bpp + pitch * (h - 1);
    }
    if (need > size)
        return nullptr;
    // Zeroed, so a texel the loop below skips stays transparent black.
    uint8_t *out = (uint8_t *)calloc(w * h, 4);
    if (!out)
        return nullptr;
    uint32_t W = (uint32_t)w, H = (uint32_t)h;
    if (dxt) {
        for (uint32_t i = 0; i < bh; i++)
            for (uint32_t j = 0; j < bw; j++)
                dxt_block(data + start + (i * bw + j) * (dxt == 1 ? 8 : 16), dxt, out, W, H, j, i);
    } else {
        uint32_t kx = log2_ceil(W), ky = log2_ceil(H);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) {
                uint64_t at = swz ? start + bpp * swizzle(x, y, kx, ky) : start + y * pitch + (uint64_t)x * bpp;
                // Swizzled sizes that are not powers of two address past w x h texels.
                if (at + bpp > size)
                    continue;
                uint32_t argb;
                if (bpp == 4) {
                    argb = nc_rd32(data + at);
                    if (x_form)
                        argb |= 0xFF000000u;
                } else {
                    uint16_t t = nc_rd16(data + at);
                    // The codes left over are the 1555 ones; forcing the top bit makes their x
                    // forms opaque.
                    if (code == 0x05 || code == 0x11)
                        argb = c565(t);
                    else if (code == 0x04 || code == 0x1D)
                        argb = c4444(t);
                    else
                        argb = c1555(x_form ? (uint16_t)(t | 0x8000) : t);
                }
                put(out, W, x, y, argb);
            }
    }
    *out_w = W;
    *out_h = H;
    return out;
}
