/* A title's files on the hard disk under random use, checked against a model of what the console keeps:
 * opens with every disposition, writes and reads at offsets, at the position and at the end, ends of
 * file set shorter and longer, renames with and without replacing, deletes on close, listings, and an
 * overwritten file that grows again while it is open (the console shows its old bytes there). Every
 * status, every byte read and every listing is compared with the model; at the end each file is read
 * whole from a fresh open. Each fault is one line; the program ends with "rounds: N, faults: 0". */
#include "sdk/rng.h"
#include "xbox.h"

#define ROUNDS 1500u
#define FILES 6
#define MAX_SIZE 0x6000u
#define FOLDER "\\Device\\Harddisk0\\Partition1\\UDATA\\4f4d0157"
#define FILE_DIRECTORY_FILE 0x1
#define FILE_OPEN_IF 3
#define FILE_OVERWRITE 4
#define STATUS_END_OF_FILE 0xC0000011
#define STATUS_OBJECT_NAME_COLLISION 0xC0000035
#define STATUS_NO_MORE_FILES 0x80000006
#define STATUS_NO_SUCH_FILE 0xC000000F

/* The model of one name: what the console holds under it, the handle open on it (one at most), the
 * position of that handle and, after an overwrite through it, the old bytes it may grow back into. */
typedef struct {
    int exists;
    ULONG size;
    unsigned char bytes[MAX_SIZE];
    HANDLE h;
    ULONG pos;
    int has_old;
    ULONG old_size;
    unsigned char old[MAX_SIZE];
} Model;

static Model g_files[FILES];
static HANDLE g_dir;
static ULONG g_faults, g_round;
static unsigned char g_buf[MAX_SIZE + 0x1000];

static void fault(const char *what, ULONG file, ULONG a, ULONG b)
{
    if (g_faults++ < 20)
        DbgPrint("fault in round %lu, f%lu: %s %lx %lx\n", g_round, file, what, a, b);
}

static void name_of(ULONG i, char *out)
{
    const char *p = FOLDER "\\f";
    while (*p)
        *out++ = *p++;
    *out++ = (char)('0' + i);
    *out = 0;
}

static void close_file(ULONG i)
{
    Model *m = &g_files[i];
    if (!m->h)
        return;
    NtClose(m->h);
    m->h = 0;
    m->has_old = 0;   /* the set-aside bytes go with the last close */
}

/* Bytes [from, to) of a file that grows: its old bytes where an overwrite left some, zeros after. */
static void grow(Model *m, ULONG from, ULONG to)
{
    for (ULONG at = from; at < to; at++)
        m->bytes[at] = m->has_old && at < m->old_size ? m->old[at] : 0;
}

static void open_file(ULONG i)
{
    static const ULONG k_disp[] = {FILE_SUPERSEDE, FILE_OPEN, FILE_CREATE, FILE_OPEN_IF, FILE_OVERWRITE,
                                   FILE_OVERWRITE_IF};
    Model *m = &g_files[i];
    close_file(i);
    ULONG disp = k_disp[pick(6)];
    char name[96];
    name_of(i, name);
    HANDLE h = 0;
    NTSTATUS st = xbox_open_shared(&h, name, GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disp, 0);
    NTSTATUS want = 0;
    if (m->exists && disp == FILE_CREATE)
        want = STATUS_OBJECT_NAME_COLLISION;
    else if (!m->exists && (disp == FILE_OPEN || disp == FILE_OVERWRITE))
        want = STATUS_OBJECT_NAME_NOT_FOUND;
    if (st != want) {
        fault("open status", i, disp, st);
        if (st == 0)
            NtClose(h);
        return;
    }
    if (st)
        return;
    m->h = h;
    m->pos = 0;
    if (m->exists && (disp == FILE_SUPERSEDE || disp == FILE_OVERWRITE || disp == FILE_OVERWRITE_IF)) {
        m->has_old = 1;
        m->old_size = m->size;
        for (ULONG at = 0; at < m->size; at++)
            m->old[at] = m->bytes[at];
        m->size = 0;
    } else if (!m->exists) {
        m->size = 0;
    }
    m->exists = 1;
}

static void write_file(ULONG i)
{
    Model *m = &g_files[i];
    if (!m->h)
        return;
    ULONG len = pick(4) ? 1 + pick(0x400) : 1 + pick(0x2000);
    int how = pick(3);   /* 0 at an offset, 1 at the position, 2 at the end */
    ULONG at = how == 0 ? pick(m->size + 0x800) : how == 1 ? m->pos : m->size;
    if (at + len > MAX_SIZE)
        return;
    for (ULONG k = 0; k < len; k++)
        g_buf[k] = (unsigned char)rnd();
    LARGE_INTEGER offset;
    offset.QuadPart = how == 0 ? (LONGLONG)at : how == 1 ? -2 : -1;
    IO_STATUS_BLOCK iosb;
    NTSTATUS st = NtWriteFile(m->h, 0, 0, 0, &iosb, g_buf, len, how == 1 && pick(2) ? 0 : &offset);
    if (st || iosb.Information != len) {
        fault("write", i, st, iosb.Information);
        return;
    }
    if (at > m->size)
        grow(m, m->size, at);
    for (ULONG k = 0; k < len; k++)
        m->bytes[at + k] = g_buf[k];
    if (at + len > m->size)
        m->size = at + len;
    m->pos = at + len;
}

static void read_file(ULONG i)
{
    Model *m = &g_files[i];
    if (!m->h)
        return;
    ULONG len = 1 + pick(0x1800), at = pick(2) ? pick(m->size + 0x100) : m->pos;
    LARGE_INTEGER offset;
    offset.QuadPart = at;
    IO_STATUS_BLOCK iosb;
    iosb.Information = 0xEEEE;
    NTSTATUS st = NtReadFile(m->h, 0, 0, 0, &iosb, g_buf, len, &offset);
    ULONG want = at >= m->size ? 0 : (m->size - at < len ? m->size - at : len);
    if (want == 0) {
        if (st != STATUS_END_OF_FILE)
            fault("read at the end", i, at, st);
        m->pos = at;
        return;
    }
    if (st || iosb.Information != want) {
        fault("read", i, st, iosb.Information);
        return;
    }
    for (ULONG k = 0; k < want; k++)
        if (g_buf[k] != m->bytes[at + k]) {
            fault("a byte read", i, at + k, g_buf[k] | (ULONG)m->bytes[at + k] << 8);
            break;
        }
    m->pos = at + want;
}

static void set_end(ULONG i)
{
    Model *m = &g_files[i];
    if (!m->h)
        return;
    ULONG end = pick(MAX_SIZE);
    LARGE_INTEGER rec;
    rec.QuadPart = end;
    IO_STATUS_BLOCK iosb;
    NTSTATUS st = NtSetInformationFile(m->h, &iosb, &rec, sizeof rec, 20);
    if (st) {
        fault("end of file", i, end, st);
        return;
    }
    if (end > m->size)
        grow(m, m->size, end);
    m->size = end;
}

static void set_position(ULONG i)
{
    Model *m = &g_files[i];
    if (!m->h)
        return;
    LARGE_INTEGER rec;
    rec.QuadPart = pick(m->size + 0x200);
    IO_STATUS_BLOCK iosb;
    if (NtSetInformationFile(m->h, &iosb, &rec, sizeof rec, 14) == 0)
        m->pos = (ULONG)rec.QuadPart;
}

static void query_size(ULONG i)
{
    Model *m = &g_files[i];
    if (!m->h)
        return;
    unsigned char info[64];
    IO_STATUS_BLOCK iosb;
    NTSTATUS st = NtQueryInformationFile(m->h, &iosb, info, sizeof info, 5);   /* standard */
    ULONG end = *(ULONG *)(info + 8);
    if (st || end != m->size)
        fault("the size a query gives", i, end, m->size);
}

static void delete_file(ULONG i)
{
    Model *m = &g_files[i];
    if (!m->h)
        return;
    BOOLEAN yes = TRUE;
    IO_STATUS_BLOCK iosb;
    NTSTATUS st = NtSetInformationFile(m->h, &iosb, &yes, sizeof yes, 13);
    if (st) {
        fault("delete on close", i, st, 0);
        return;
    }
    close_file(i);
    m->exists = 0;
    m->size = 0;
}

static void rename_file(ULONG i)
{
    Model *m = &g_files[i], *t;
    ULONG j = pick(FILES);
    if (!m->h || j == i)
        return;
    t = &g_files[j];
    close_file(j);
    BOOLEAN replace = (BOOLEAN)pick(2);
    char target[4] = {'f', (char)('0' + j), 0};
    FILE_RENAME_INFORMATION rec = {replace, g_dir, {0, 0, 0}};
    RtlInitAnsiString(&rec.FileName, target);
    IO_STATUS_BLOCK iosb;
    NTSTATUS st = NtSetInformationFile(m->h, &iosb, &rec, sizeof rec, 10);
    NTSTATUS want = t->exists && !replace ? STATUS_OBJECT_NAME_COLLISION : 0;
    if (st != want) {
        fault("rename status", i, j | (ULONG)replace << 8, st);
        return;
    }
    if (st)
        return;
    *t = *m;   /* the name, its handle, position and old bytes move */
    m->exists = 0;
    m->size = 0;
    m->h = 0;
    m->has_old = 0;
}

static void list_folder(void)
{
    ULONG seen = 0;
    IO_STATUS_BLOCK iosb;
    for (int first = 1;; first = 0) {
        NTSTATUS st = NtQueryDirectoryFile(g_dir, 0, 0, 0, &iosb, g_buf, 0x200, 1, 0, (BOOLEAN)first);
        if (st == STATUS_NO_MORE_FILES || (first && st == STATUS_NO_SUCH_FILE))
            break;   /* an empty folder answers its first query with "no such file" */
        if (st) {
            fault("a listing", 0, st, 0);
            return;
        }
        ULONG length = *(ULONG *)(g_buf + 60), size = *(ULONG *)(g_buf + 40);
        ULONG i = g_buf[65] - '0';
        if (length != 2 || g_buf[64] != 'f' || i >= FILES || !g_files[i].exists) {
            fault("a name listed that the folder should not hold", length, g_buf[64] | (ULONG)g_buf[65] << 8, 0);
            continue;
        }
        seen |= 1u << i;
        if (size != g_files[i].size)
            fault("the size a listing gives", i, size, g_files[i].size);
    }
    for (ULONG i = 0; i < FILES; i++)
        if (g_files[i].exists && !(seen & 1u << i))
            fault("a file missing from the listing", i, 0, 0);
}

/* A fresh open of a file the model holds reads back whole. */
static void verify(ULONG i)
{
    Model *m = &g_files[i];
    char name[96];
    HANDLE h;
    name_of(i, name);
    NTSTATUS st = xbox_open_shared(&h, name, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, 0);
    if (st != (m->exists ? 0 : STATUS_OBJECT_NAME_NOT_FOUND)) {
        fault("a fresh open", i, st, m->exists);
        return;
    }
    if (st)
        return;
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    iosb.Information = 0;
    st = NtReadFile(h, 0, 0, 0, &iosb, g_buf, sizeof g_buf, &zero);
    if (m->size == 0 ? st != STATUS_END_OF_FILE : st || iosb.Information != m->size)
        fault("a whole read", i, st, iosb.Information);
    else
        for (ULONG k = 0; k < m->size; k++)
            if (g_buf[k] != m->bytes[k]) {
                fault("a byte of the whole file", i, k, g_buf[k] | (ULONG)m->bytes[k] << 8);
                break;
            }
    NtClose(h);
}

int main(void)
{
    HANDLE udata;
    xbox_open_file(&udata, "\\Device\\Harddisk0\\Partition1\\UDATA", GENERIC_READ, FILE_OPEN_IF,
                   FILE_DIRECTORY_FILE);
    if (xbox_open_file(&g_dir, FOLDER, GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE)) {
        DbgPrint("no folder\n");
        return 1;
    }
    /* a folder left by an earlier run starts empty */
    for (ULONG i = 0; i < FILES; i++) {
        char name[96];
        HANDLE h;
        name_of(i, name);
        if (xbox_open_shared(&h, name, DELETE, 0, FILE_OPEN, 0) == 0) {
            BOOLEAN yes = TRUE;
            IO_STATUS_BLOCK iosb;
            NtSetInformationFile(h, &iosb, &yes, sizeof yes, 13);
            NtClose(h);
        }
    }
    g_rng = 0x66737472u;
    for (g_round = 0; g_round < ROUNDS; g_round++) {
        ULONG i = pick(FILES);
        switch (pick(12)) {
        case 0: case 1: open_file(i); break;
        case 2: case 3: write_file(i); break;
        case 4: case 5: read_file(i); break;
        case 6: set_end(i); break;
        case 7: set_position(i); break;
        case 8: query_size(i); break;
        case 9: pick(3) ? close_file(i) : delete_file(i); break;
        case 10: rename_file(i); break;
        default: list_folder(); break;
        }
    }
    for (ULONG i = 0; i < FILES; i++)
        close_file(i);
    for (ULONG i = 0; i < FILES; i++)
        verify(i);
    list_folder();
    NtClose(g_dir);
    NtClose(udata);
    DbgPrint("rounds: %lu, faults: %lu\n", g_round, g_faults);
    return 0;
}
