/* Switch tables: a byte-code machine whose dispatch is a dense switch, a sparse switch, and calls
   through a table of function pointers. */
#include "rt.h"

/* Selects code by value in several ways: a stack machine switching on opcodes, lookups over
   scattered and over adjacent case values, and calls through a function table. The entry point
   prints the results of two bytecode programs, then the sparse lookups, then an accumulator that
   combines the table with dense. Operands sit in the code array right after their opcode. */
enum { OP_PUSH, OP_ADD, OP_SUB, OP_MUL, OP_DUP, OP_SWAP, OP_JNZ, OP_DEC, OP_PRINT, OP_XOR, OP_SHL, OP_DROP,
       OP_OVER, OP_ROT, OP_HALT };

/* Returns the top of the stack at OP_HALT, 0 if the stack is empty then, or -1 on an unknown
   opcode. The bytecode itself must stay within 64 stack entries and pop no more than it pushed. */
static int32_t run(const int32_t *code)
{
    int32_t stack[64];
    /* sp counts the entries, so the top is stack[sp - 1] and stack[sp] is the next free place. */
    int sp = 0, pc = 0;
    for (;;) {
        int32_t op = code[pc++];
        switch (op) {
        case OP_PUSH: stack[sp++] = code[pc++]; break;
        /* Arithmetic goes through uint32_t so that overflow wraps instead of being undefined. */
        case OP_ADD: sp--; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] + (uint32_t)stack[sp]); break;
        case OP_SUB: sp--; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] - (uint32_t)stack[sp]); break;
        case OP_MUL: sp--; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] * (uint32_t)stack[sp]); break;
        case OP_DUP: stack[sp] = stack[sp - 1]; sp++; break;
        case OP_SWAP: { int32_t t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; break; }
        /* The target is an absolute index into code. It is read before the test, so pc has passed
           it when the jump is not taken. */
        case OP_JNZ: { int32_t to = code[pc++]; if (stack[--sp]) pc = to; break; }
        case OP_DEC: stack[sp - 1]--; break;
        case OP_PRINT: rt_put_i64(stack[sp - 1]); rt_putc(' '); break;
        case OP_XOR: sp--; stack[sp - 1] ^= stack[sp]; break;
        case OP_SHL: sp--; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] << (stack[sp] & 31)); break;
        case OP_DROP: sp--; break;
        case OP_OVER: stack[sp] = stack[sp - 2]; sp++; break;
        /* Brings the third entry to the top: a b c becomes b c a. */
        case OP_ROT: { int32_t t = stack[sp - 3]; stack[sp - 3] = stack[sp - 2]; stack[sp - 2] = stack[sp - 1];
                       stack[sp - 1] = t; break; }
        case OP_HALT: return sp ? stack[sp - 1] : 0;
        default: return -1;
        }
    }
}

static const char *sparse(uint32_t v)
{
    switch (v) {
    case 0: return "zero";
    case 7: return "seven";
    case 100: return "hundred";
    case 1000: return "thousand";
    case 65536: return "page";
    case 0x80000000u: return "sign";
    case 0xFFFFFFFFu: return "all";
    default: return v & 1 ? "odd" : "even";
    }
}

static int32_t f_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
static int32_t f_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
static int32_t f_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }
static int32_t f_and(int32_t a, int32_t b) { return a & b; }
static int32_t f_or(int32_t a, int32_t b) { return a | b; }
static int32_t (*const k_ops[])(int32_t, int32_t) = {f_add, f_sub, f_mul, f_and, f_or};

static int dense(int v)
{
    switch (v) {
    case 10: return 3; case 11: return 1; case 12: return 4; case 13: return 1; case 14: return 5;
    case 15: return 9; case 16: return 2; case 17: return 6; case 18: return 5; case 19: return 3;
    case 20: return 5; case 21: return 8; case 22: return 9; case 23: return 7; case 24: return 9;
    default: return -v;
    }
}

void CORPUS_MAIN(switch)(uint32_t scale)
{
    /* count down from 10, printing; then 1000 * 1000 */
    static const int32_t prog[] = {
        OP_PUSH, 10, OP_PRINT, OP_DEC, OP_DUP, OP_JNZ, 2, OP_DROP,
        OP_PUSH, 1000, OP_DUP, OP_MUL, OP_HALT,
    };
    /* The jump to index 2 lands on OP_PRINT, and OP_JNZ pops only the duplicate, so the counter
       survives. The value returned is 1000000. */
    rt_put_i64(run(prog));
    rt_nl();
    /* acc += (i * i << 3) ^ i for i = n..1 */
    const int32_t loop[] = {
        OP_PUSH, 0, OP_PUSH, (int32_t)(5000 * scale),
        OP_DUP, OP_DUP, OP_MUL, OP_PUSH, 3, OP_SHL, OP_OVER, OP_XOR, /* acc i x */
        OP_ROT, OP_ADD, OP_SWAP, OP_DEC, OP_DUP, OP_JNZ, 4,
        OP_DROP, OP_HALT,
    };
    /* Index 4 is the first OP_DUP, where the stack holds acc and i. For i = 1 the body adds (1 <<
       3) ^ 1 = 9. */
    rt_put_i64(run(loop));
    rt_nl();
    uint32_t words[] = {0, 1, 7, 8, 100, 1000, 65536, 65537, 0x80000000u, 0xFFFFFFFFu, 12345};
    for (unsigned i = 0; i < sizeof words / sizeof words[0]; i++) {
        rt_puts(sparse(words[i]));
        rt_putc(' ');
    }
    rt_nl();
    int32_t acc = 1;
    uint32_t rounds = 20000 * scale;
    /* The argument to dense runs from 8 to 27, which reaches each case from 10 to 24 and the
       default on both sides. */
    for (uint32_t i = 0; i < rounds; i++)
        acc = k_ops[i % 5](acc, (int32_t)i ^ dense((int)(i % 20) + 8));
    rt_put_i64(acc);
    rt_nl();
}
