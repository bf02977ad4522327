/* setjmp and longjmp: leaving nested recursion, jumping again from the same buffer, and values that
   must survive the jump in memory. The translator sees returns that do not match their calls. */
#include "rt.h"

static rt_jmp_buf g_env;
static uint32_t g_depth_seen;

static uint32_t dive(uint32_t depth, uint32_t limit)
{
    g_depth_seen = depth;
    if (depth == limit)
        rt_longjmp(g_env, (int)depth);
    return depth > limit ? 0 : dive(depth + 1, limit) + 1;
}

static int parse_digit(const char *s, int *pos, rt_jmp_buf err)
{
    char c = s[*pos];
    if (c < '0' || c > '9')
        rt_longjmp(err, *pos + 1);
    (*pos)++;
    return c - '0';
}

/* expr := term ('+' term)*, term := digit ('*' digit)* */
static int parse(const char *s, rt_jmp_buf err)
{
    int pos = 0, sum = 0;
    for (;;) {
        int prod = parse_digit(s, &pos, err);
        while (s[pos] == '*') {
            pos++;
            prod *= parse_digit(s, &pos, err);
        }
        sum += prod;
        if (s[pos] != '+')
            break;
        pos++;
    }
    if (s[pos])
        rt_longjmp(err, pos + 1);
    return sum;
}

static void try_parse(const char *s)
{
    rt_jmp_buf err;
    int at = rt_setjmp(err);
    if (at) {
        rt_puts("error at ");
        rt_put_i64(at - 1);
    } else {
        rt_put_i64(parse(s, err));
    }
    rt_nl();
}

void CORPUS_MAIN(jmp)(uint32_t scale)
{
    volatile uint32_t rounds = 0;
    volatile uint32_t total = 0;
    int r = rt_setjmp(g_env);
    total += (uint32_t)r;
    if (rounds < 10 * scale) {
        rounds++;
        dive(0, 5 + rounds * 3);
    }
    rt_put_u64(rounds);
    rt_putc(' ');
    rt_put_u64(total);
    rt_putc(' ');
    rt_put_u64(g_depth_seen);
    rt_nl();
    static const char *const k_inputs[] = {"1+2*3", "9*9*9+1", "2+", "7*x", "", "1+2+3+4+5*6*7", "12"};
    for (unsigned i = 0; i < sizeof k_inputs / sizeof k_inputs[0]; i++)
        try_parse(k_inputs[i]);
    /* A longjmp out of a loop that holds values in registers. */
    rt_jmp_buf out;
    volatile uint64_t acc = 0;
    if (!rt_setjmp(out)) {
        uint64_t a = 1, b = 1;
        for (uint32_t i = 0;; i++) {
            uint64_t t = a + b;
            a = b;
            b = t;
            acc = b;
            if (i == 80)
                rt_longjmp(out, 1);
        }
    }
    rt_put_u64(acc);
    rt_nl();
}
