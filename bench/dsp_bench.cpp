// The DSP56300 interpreter on three kernels, in nanoseconds per executed instruction against the
// real core's 160 M instructions per second (6.25 ns): a REP/MAC filter with XY moves on modulo
// rings, a DO loop of bit tests and branches, and a GP-like frame (mix-buffer reads, gains,
// stores, then the idle bit) run frame after frame.
#include "bench/bench.h"
#include "native/dev/apu/dsp/dsp_cpu.h"

#include <initializer_list>

#define DSP_BENCH_REAL_NS (1e9 / 160e6)

static NcDsp *g_dsp;

static void load(NcDsp *d, std::initializer_list<uint32_t> words)
{
    uint32_t at = 0;
    for (uint32_t w : words) dsp_write_memory(d, 'P', at++, w);
}

// Runs until n more instructions have executed; a program that idles is started again.
static void run_instructions(uint64_t n)
{
    NcDspCore *c = &g_dsp->core;
    uint64_t done = 0;
    while (done < n) {
        c->executed = 0;
        c->is_idle = 0;
        dsp_start_frame(g_dsp);
        dsp_run(g_dsp, 20000);
        done += c->executed;
    }
    bench_keep(c->registers[DSP_REG_A1]);
}

static void setup(std::initializer_list<uint32_t> prog)
{
    g_dsp = dsp_init(nullptr, nullptr, nullptr);
    load(g_dsp, prog);
    for (uint32_t i = 0; i < 256; i++) {
        dsp_write_memory(g_dsp, 'X', i, i * 0x010101);
        dsp_write_memory(g_dsp, 'Y', i, 0x7FFFFF - i * 0x1001);
    }
}

void bench_dsp()
{
    // rep #1000; mac x0,y0,a x:(r0)+,x0 y:(r4)+,y0; jmp 0 -- r0 and r4 on 256-word rings
    setup({0x06E8A3, 0xF098D2, 0x0C0000});
    g_dsp->core.registers[DSP_REG_M0] = 0xFF;
    g_dsp->core.registers[DSP_REG_M0 + 4] = 0xFF;
    bench_report("dsp: REP/MAC with XY moves (per insn)", bench_ns_per_op(run_instructions),
                 DSP_BENCH_REAL_NS, "real core, 160 M insn/s");
    dsp_destroy(g_dsp);

    // start: clr b; move b1,y1; do #24,last; btst #0,x0; jcc skip; move y1,b; add x1,b;
    // move b1,y1; skip: move x0,b; lsr b; move b1,x0; last: move y1,b; move #>$a5a5a5,x0; jmp start
    setup({0x20001B, 0x21A700, 0x061880, 0x00000C, 0x0BC460, 0x0AF0A0, 0x00000A, 0x20EF00, 0x200068,
           0x21A700, 0x208F00, 0x20002B, 0x21A400, 0x20EF00, 0x44F400, 0xA5A5A5, 0x0AF080, 0x000000});
    g_dsp->core.registers[DSP_REG_X1] = 1;
    g_dsp->core.registers[DSP_REG_X0] = 0xA5A5A5;
    bench_report("dsp: DO loop with bit tests, branches", bench_ns_per_op(run_instructions),
                 DSP_BENCH_REAL_NS, "real core, 160 M insn/s");
    dsp_destroy(g_dsp);

    // frame: move #>$c00,r0; move #>$0,r4; move #>$100,r1; do #16,last;
    //   move x:(r0)+,x0 y:(r4)+,y0; mpy x0,y0,a x:(r0)+,x1 y:(r4)+,y1; macr x1,y1,a; tst a;
    //   move a,x:(r1)+; last: nop; bset #0,x:$ffffc4; jmp frame
    setup({0x60F400, 0x000C00, 0x64F400, 0x000000, 0x61F400, 0x000100, 0x061080, 0x00000C,
           0xF09800, 0xF598D0, 0x2000F3, 0x200003, 0x565900, 0x000000, 0x0A7020, 0xFFFFC4,
           0x0AF080, 0x000000});
    bench_report("dsp: GP-like frame, 32 samples", bench_ns_per_op(run_instructions),
                 DSP_BENCH_REAL_NS, "real core, 160 M insn/s");
    dsp_destroy(g_dsp);
}
