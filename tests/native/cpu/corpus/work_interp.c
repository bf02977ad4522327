/* The interpreter workload of the CPU benchmark (also checked by the corpus test at a small scale): a
   switch-dispatched bytecode machine with eight registers running a Collatz count and a checksum loop,
   `scale` times - the indirect jumps and short blocks of an emulator's or a script engine's main loop. */
#include "rt.h"

enum {
    OP_LI,     /* r, imm16 */
    OP_MOV,    /* r, s */
    OP_ADD,    /* r, s */
    OP_SUB,    /* r, s */
    OP_MUL,    /* r, s */
    OP_XOR,    /* r, s */
    OP_AND,    /* r, s */
    OP_SHR,    /* r, n */
    OP_SHL,    /* r, n */
    OP_INC,    /* r */
    OP_DEC,    /* r */
    OP_JZ,     /* r, target */
    OP_JNZ,    /* r, target */
    OP_JMP,    /* target */
    OP_LD,     /* r, s: r = mem[s & 255] */
    OP_ST,     /* r, s: mem[s & 255] = r */
    OP_HALT,
};

/* r0 n, r1 x, r2 steps, r3 total, r4 scratch, r5 one, r6 limit, r7 checksum; mem[n & 255] sums steps.
   For n = limit down to 1: count the Collatz steps of n. */
static const uint8_t k_code[] = {
    OP_LI, 5, 1, 0,   /*  0 */
    OP_LI, 3, 0, 0,   /*  4 */
    OP_LI, 7, 0, 0,   /*  8 */
    OP_MOV, 0, 6,     /* 12: n = limit */
    OP_MOV, 1, 0,     /* 15: outer: x = n */
    OP_LI, 2, 0, 0,   /* 18: steps = 0 */
    OP_MOV, 4, 1,     /* 22: inner */
    OP_SUB, 4, 5,     /* 25 */
    OP_JZ, 4, 60,     /* 28: x == 1 */
    OP_INC, 2,        /* 31 */
    OP_MOV, 4, 1,     /* 33 */
    OP_AND, 4, 5,     /* 36 */
    OP_JZ, 4, 55,     /* 39: even */
    OP_MOV, 4, 1,     /* 42: x = 3x + 1 */
    OP_ADD, 1, 4,     /* 45 */
    OP_ADD, 1, 4,     /* 48 */
    OP_INC, 1,        /* 51 */
    OP_JMP, 22,       /* 53 */
    OP_SHR, 1, 1,     /* 55: x >>= 1 */
    OP_JMP, 22,       /* 58 */
    OP_ADD, 3, 2,     /* 60: total += steps */
    OP_LD, 4, 0,      /* 63 */
    OP_ADD, 4, 2,     /* 66 */
    OP_ST, 4, 0,      /* 69: mem[n] += steps */
    OP_MUL, 7, 6,     /* 72: checksum = (checksum * limit << 1) ^ mem[n] */
    OP_SHL, 7, 1,     /* 75 */
    OP_XOR, 7, 4,     /* 78 */
    OP_DEC, 0,        /* 81 */
    OP_JNZ, 0, 15,    /* 83 */
    OP_HALT,          /* 86 */
};

static uint32_t run(const uint8_t *code, uint32_t *reg, uint32_t *mem)
{
    uint32_t pc = 0, executed = 0;
    for (;;) {
        const uint8_t *p = code + pc;
        executed++;
        switch (p[0]) {
        case OP_LI: reg[p[1]] = (uint32_t)p[2] | (uint32_t)p[3] << 8; pc += 4; break;
        case OP_MOV: reg[p[1]] = reg[p[2]]; pc += 3; break;
        case OP_ADD: reg[p[1]] += reg[p[2]]; pc += 3; break;
        case OP_SUB: reg[p[1]] -= reg[p[2]]; pc += 3; break;
        case OP_MUL: reg[p[1]] *= reg[p[2]]; pc += 3; break;
        case OP_XOR: reg[p[1]] ^= reg[p[2]]; pc += 3; break;
        case OP_AND: reg[p[1]] &= reg[p[2]]; pc += 3; break;
        case OP_SHR: reg[p[1]] >>= p[2]; pc += 3; break;
        case OP_SHL: reg[p[1]] <<= p[2]; pc += 3; break;
        case OP_INC: reg[p[1]]++; pc += 2; break;
        case OP_DEC: reg[p[1]]--; pc += 2; break;
        case OP_JZ: pc = reg[p[1]] ? pc + 3 : p[2]; break;
        case OP_JNZ: pc = reg[p[1]] ? p[2] : pc + 3; break;
        case OP_JMP: pc = p[1]; break;
        case OP_LD: reg[p[1]] = mem[reg[p[2]] & 255]; pc += 3; break;
        case OP_ST: mem[reg[p[2]] & 255] = reg[p[1]]; pc += 3; break;
        default: return executed;
        }
    }
}

void CORPUS_MAIN(work_interp)(uint32_t scale)
{
    uint32_t mem[256] = {0}, total = 0, check = 0, executed = 0;
    for (uint32_t r = 0; r < scale; r++) {
        uint32_t reg[8] = {0};
        reg[6] = 1000 + r % 7;
        executed += run(k_code, reg, mem);
        total += reg[3];
        check = check * 31 + reg[7];
    }
    rt_put_u64(total);
    rt_putc(' ');
    rt_put_hex(check, 8);
    rt_putc(' ');
    rt_put_u64(executed);
    rt_nl();
}
