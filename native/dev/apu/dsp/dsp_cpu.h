// One DSP56300 core of the APU (the GP and the EP are two instances): its register file, system stack,
// X, Y and P memories with the mix-buffer window, peripheral registers, decode caches, cycle budget
// and interrupts, plus the DMA engine's registers. The instructions are in dsp_ops.cpp (non-parallel)
// and dsp_alu.cpp (parallel moves and data-ALU operations); the DMA engine in dsp_dma.cpp.
//
// Threads: a core runs on the APU frame thread only, under the device lock. The decode tables and the
// opcode cache are shared by both cores; both run on that one thread. The log-once flags are atomic.
//
// Memory map (24-bit words in 32-bit host words): X 0x000-0xBFF xram, X 0xC00-0xFFF and 0x1400-0x17FF
// the same 1024 mix-buffer words, X 0xFFFF80-0xFFFFFF peripherals; Y 0x000-0x7FF; P 0x000-0xFFF.
#pragma once

#include <cstdint>

#define DSP_XRAM_SIZE 4096
#define DSP_YRAM_SIZE 2048
#define DSP_PRAM_SIZE 4096
#define DSP_MIXBUFFER_SIZE 1024
#define DSP_INTERRUPTS 12

// Register numbers of the register file.
enum {
    DSP_REG_X0 = 4, DSP_REG_X1, DSP_REG_Y0, DSP_REG_Y1,
    DSP_REG_A0 = 8, DSP_REG_B0, DSP_REG_A2, DSP_REG_B2, DSP_REG_A1, DSP_REG_B1, DSP_REG_A, DSP_REG_B,
    DSP_REG_R0 = 16, DSP_REG_N0 = 24, DSP_REG_M0 = 32,
    DSP_REG_LCSAVE = 48,
    DSP_REG_SR = 57, DSP_REG_OMR, DSP_REG_SP, DSP_REG_SSH, DSP_REG_SSL, DSP_REG_LA, DSP_REG_LC,
};

// Status register bits.
enum {
    DSP_SR_C = 1u << 0, DSP_SR_V = 1u << 1, DSP_SR_Z = 1u << 2, DSP_SR_N = 1u << 3,
    DSP_SR_U = 1u << 4, DSP_SR_E = 1u << 5, DSP_SR_L = 1u << 6,
    DSP_SR_T = 1u << 13, DSP_SR_LF = 1u << 15,
};

// Interrupt indexes (vector, level after reset): core interrupts are non-maskable.
enum { DSP_INT_RESET, DSP_INT_ILLEGAL, DSP_INT_STACK_ERROR, DSP_INT_TRACE, DSP_INT_SWI };

struct NcDspCore;
struct NcDspOpcode;
typedef void (*NcDspEmu)(NcDspCore *c);
typedef uint32_t (*NcDspPeriphRead)(NcDspCore *c, uint32_t address);
typedef void (*NcDspPeriphWrite)(NcDspCore *c, uint32_t address, uint32_t value);

// Guest-memory callbacks of the DMA engine and the bootstrap (contracts in apu_dsp.h).
typedef void (*NcDspScratchRw)(void *opaque, uint8_t *buf, uint32_t offset, uint32_t len, bool to_guest);
typedef void (*NcDspFifoRw)(void *opaque, uint8_t *buf, int fifo, uint32_t len, bool to_guest);

struct NcDspDma {
    NcDspCore *core;
    void *rw_opaque;
    NcDspScratchRw scratch_rw;
    NcDspFifoRw fifo_rw;
    uint32_t configuration, control, start_block, next_block;
    bool error, eol;
    uint32_t frame_work;              // words moved this frame, descriptors counted (not saved: a frame's)
};

struct NcDspCore {
    uint8_t is_idle;                  // the program wrote bit 0 of X:FFFFC4; ends dsp_run
    uint32_t executed;                // instructions since the DSP frame last zeroed it
    uint16_t instr_cycle;             // cycles of the instruction being executed
    uint32_t pc;
    uint32_t registers[64];
    uint32_t stack[2][16];            // [0] SSH column, [1] SSL column, by level
    uint32_t xram[DSP_XRAM_SIZE];
    uint32_t yram[DSP_YRAM_SIZE];
    uint32_t pram[DSP_PRAM_SIZE];
    NcDspEmu decode[DSP_PRAM_SIZE];   // per-address handler, chosen at the first run; null = not decoded
    uint32_t mixbuffer[DSP_MIXBUFFER_SIZE];
    uint32_t periph[128];
    uint32_t loop_rep;                // 1 while a REP repeats the next instruction
    uint32_t pc_on_rep;               // 1 between a REP and the first run of the repeated instruction
    uint16_t interrupt_state;         // 0 none, 1 pipeline running, 2 long interrupt pushed
    uint16_t interrupt_instr_fetch;   // vector being taken, 0xFFFF none
    uint16_t interrupt_save_pc;
    uint16_t interrupt_counter;       // pending interrupts
    uint16_t interrupt_ipl_to_raise;
    uint16_t interrupt_pipeline_count;
    int16_t interrupt_ipl[DSP_INTERRUPTS];
    uint16_t interrupt_is_pending[DSP_INTERRUPTS];
    NcDspPeriphRead read_peripheral;
    NcDspPeriphWrite write_peripheral;
    uint32_t num_inst;                // running total of cycles
    uint32_t cur_inst_len;            // 0 keeps the PC
    uint32_t cur_inst;
    uint32_t disasm_memory_ptr;
    uint8_t exception_debugging;
    uint32_t disasm_prev_inst_pc;
    uint8_t disasm_is_looping;
    uint32_t disasm_cur_inst;
    uint16_t disasm_cur_inst_len;
    uint32_t disasm_registers_save[64];
};

struct NcDsp {
    NcDspCore core;
    NcDspDma dma;
    int32_t save_cycles;              // run budget; negative = an overrun the next run pays back
    uint32_t interrupts;              // bit 1: a frame has started (read at X:FFFFC5)
};

// Interface of the APU's DSP blocks.
NcDsp *dsp_init(void *rw_opaque, NcDspScratchRw scratch_rw, NcDspFifoRw fifo_rw);
void dsp_destroy(NcDsp *dsp);
void dsp_reset(NcDsp *dsp);
void dsp_bootstrap(NcDsp *dsp);
void dsp_start_frame(NcDsp *dsp);
void dsp_run(NcDsp *dsp, int cycles);
void dsp_step(NcDsp *dsp);
uint32_t dsp_read_memory(NcDsp *dsp, char space, uint32_t address);
void dsp_write_memory(NcDsp *dsp, char space, uint32_t address, uint32_t value);
// Empties the decode cache (after P memory changed wholesale: bootstrap, reset, savestate load).
void dsp_flush_decode(NcDsp *dsp);
// Masks every restored register and field to its width (a savestate may hold anything); memory words
// keep all 32 bits, as the core may hold them.
void dsp_sanitize(NcDsp *dsp);

// Core services for the instruction and DMA units. space: 0 X, 1 Y, 2 P.
uint32_t dsp56k_read_memory(NcDspCore *c, int space, uint32_t address);
void dsp56k_write_memory(NcDspCore *c, int space, uint32_t address, uint32_t value);
void dsp_write_reg(NcDspCore *c, int reg, uint32_t value);
void dsp_stack_push(NcDspCore *c, uint32_t ssh, uint32_t ssl, bool ssh_only);
void dsp_stack_pop(NcDspCore *c, uint32_t *ssh, uint32_t *ssl);
bool emu_calc_ea(NcDspCore *c, uint32_t mmmrrr, uint32_t *address);
bool emu_calc_cc(NcDspCore *c, uint32_t cc);
void dsp56k_add_interrupt(NcDspCore *c, int index);
void dsp56k_execute_instruction(NcDspCore *c);

// Width mask of each register number (0 for unnamed numbers).
extern const uint32_t k_dsp_reg_mask[64];
extern const char *const k_dsp_reg_name[64];
