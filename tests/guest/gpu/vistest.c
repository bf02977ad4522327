/* Visibility tests as a game runs them: the samples of a quad covering half the target, of a
 * 100 x 100 square and of a test with nothing drawn are counted into reports, then one count runs on
 * across three reports, counting switched off and on between them; a semaphore follows them
 * in the push buffer, and the program waits for the semaphore only: the reports are read at once.
 * Then a report pushed before a flip is read at once, without waiting: the read itself must wait until
 * the count is written. */
#include "sdk/gpu_draw.h"

#define H_NOTE 0x50000C00u   /* a DMA object over the page of reports and the semaphore */
#define WAIT_MS 30000u   /* only against a hang: each wait ends as soon as the word is there */
#define M_CLEAR_REPORT 0x17C8u
#define M_VIS_ENABLE 0x17CCu
#define M_GET_REPORT 0x17D0u
#define M_SEM_OBJECT 0x1A4u
#define M_REPORT_OBJECT 0x1A8u
#define M_SEM_OFFSET 0x1D6Cu
#define M_SEM_RELEASE 0x1D70u
#define M_FLIP_INCREMENT 0x12Cu
#define SEM 0x400u           /* the semaphore's offset in the page */
#define ATTEMPTS 5

typedef struct Vtx {
    float x, y, z, w;
} Vtx;

static GpuDraw g_d;
static volatile ULONG *g_note;

/* Waits until the word at offset off of the page is want (or, with want 0, non-zero). */
static int wait_word(ULONG off, ULONG want)
{
    ULONG t0 = KeTickCount;
    while (KeTickCount - t0 < WAIT_MS) {
        ULONG v = g_note[off / 4];
        if (want ? v == want : v != 0)
            return 1;
        LARGE_INTEGER delay;
        delay.QuadPart = -10000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    return 0;
}

/* A quad over [x0, x1) x [y0, y1) from its own four vertices at v (at guest physical pa). */
static void quad(Vtx *v, ULONG pa, float x0, float y0, float x1, float y1)
{
    v[0] = (Vtx){x0, y0, 0, 1};
    v[1] = (Vtx){x1, y0, 0, 1};
    v[2] = (Vtx){x1, y1, 0, 1};
    v[3] = (Vtx){x0, y1, 0, 1};
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
}

/* A counted test over a rectangle [x0, x1) x [y0, y1) (none when x1 is 0), reported at offset off. */
static void test(Vtx *v, ULONG pa, ULONG off, float x0, float y0, float x1, float y1)
{
    gd_m(&g_d, M_CLEAR_REPORT, 1);
    gd_m(&g_d, M_VIS_ENABLE, 1);
    if (x1 > 0)
        quad(v, pa, x0, y0, x1, y1);
    gd_m(&g_d, M_GET_REPORT, 0x01000000u | off);
}

int main(void)
{
    ULONG note_pa, pa;
    if (!gd_open(&g_d, 0x10000))
        return 1;
    g_note = gpu_alloc(0x1000, &note_pa);
    if (!g_note) {
        DbgPrint("vis: no memory\n");
        return 1;
    }
    gpu_dma_object(&g_d.ch, H_NOTE, note_pa, 0xFFF);
    gd_m(&g_d, M_REPORT_OBJECT, H_NOTE);
    gd_m(&g_d, M_SEM_OBJECT, H_NOTE);
    /* Each test draws its own vertices: the GPU may read them after the next test was pushed. */
    Vtx *v = gd_mem(&g_d, 3 * 4 * sizeof(Vtx), &pa);
    static const float rects[3][2] = {{320, 480}, {100, 100}, {0, 0}};
    for (ULONG i = 0; i < 3; i++)
        test(v + 4 * i, pa + i * 4 * sizeof(Vtx), 0x10 * (i + 1), 0, 0, rects[i][0], rects[i][1]);
    /* The count runs on from its clear: a report leaves it running, a quad drawn while counting is off
       is not counted, on again adds to it. */
    Vtx *c = gd_mem(&g_d, 4 * 4 * sizeof(Vtx), &pa);
    gd_m(&g_d, M_CLEAR_REPORT, 1);
    gd_m(&g_d, M_VIS_ENABLE, 1);
    quad(c, pa, 0, 0, 100, 100);
    gd_m(&g_d, M_GET_REPORT, 0x01000000u | 0x40);
    quad(c + 4, pa + 4 * sizeof(Vtx), 200, 0, 250, 50);
    gd_m(&g_d, M_VIS_ENABLE, 0);
    quad(c + 8, pa + 8 * sizeof(Vtx), 0, 0, 320, 480);
    gd_m(&g_d, M_GET_REPORT, 0x01000000u | 0x50);
    gd_m(&g_d, M_VIS_ENABLE, 1);
    quad(c + 12, pa + 12 * sizeof(Vtx), 400, 0, 410, 10);
    gd_m(&g_d, M_GET_REPORT, 0x01000000u | 0x60);
    gd_m(&g_d, M_VIS_ENABLE, 0);
    gd_m(&g_d, M_SEM_OFFSET, SEM);
    gd_m(&g_d, M_SEM_RELEASE, 0x5E3A0001u);
    gpu_kick(&g_d.ch);
    int sem = wait_word(SEM, 0x5E3A0001u);
    int written = g_note[0x10 / 4] && g_note[0x20 / 4] && g_note[0x30 / 4] && g_note[0x60 / 4];
    DbgPrint("vis: semaphore %d, reports written %d\n", sem, written);
    DbgPrint("vis: half the target %lu, a 100x100 square %lu, nothing drawn %lu\n", g_note[0x18 / 4],
             g_note[0x28 / 4], g_note[0x38 / 4]);
    DbgPrint("vis: running on %lu %lu %lu\n", g_note[0x48 / 4], g_note[0x58 / 4], g_note[0x68 / 4]);

    /* The scout started with the first report; it takes up the stream at the next PUT. A first swap
       sets up the display; a report after it is written once the swap is done. */
    gd_m(&g_d, M_FLIP_INCREMENT, 0);
    gd_m(&g_d, M_VIS_ENABLE, 1);
    gd_m(&g_d, M_GET_REPORT, 0x01000000u | 0x100);
    gd_run(&g_d);
    wait_word(0x100, 0);
    /* A report pushed before a flip: the read comes at once and waits inside for the count, 30 ms at
       most; a host too busy to draw and swap in that time gets the next of a few tries. Each try starts
       once the last one's count is written, so it never queues behind an earlier try's work. */
    ULONG first = 0;
    for (ULONG k = 0; k < ATTEMPTS && first != 20000; k++) {
        ULONG off = 0x200 + 0x10 * k;
        Vtx *w = gd_mem(&g_d, 4 * sizeof(Vtx), &pa);
        test(w, pa, off, 0, 0, 200, 100);
        gd_m(&g_d, M_FLIP_INCREMENT, 0);
        gpu_kick(&g_d.ch);
        first = g_note[(off + 8) / 4];
        gpu_wait_idle(&g_d.ch, WAIT_MS);
        wait_word(off + 8, 0);
    }
    DbgPrint("vis: read at once after the flip %lu\n", first);
    gpu_wait_idle(&g_d.ch, WAIT_MS);
    return 0;
}
