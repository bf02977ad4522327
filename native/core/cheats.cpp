/*
 * Compiles cheat text into a flat table of operations and replays them against guest memory.
 * nc_cheat_add opens a cheat, nc_cheat_line parses a line through the token readers and appends an
 * operation to the newest cheat, and nc_cheats_run passes the cheats that are on to run_cheat. A
 * cheat owns one contiguous slice of the shared g_ops table, so its lines must be added before the
 * next cheat is. Activation counts tie switching to running: a once cheat that finished without a
 * miss rests until it is switched on anew.
 */
#include "native/core/cheats.h"

#include "native/compat/compat.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

enum : uint8_t { OP_WRITE = 0, OP_IF = 1, OP_ELSE = 2, OP_END = 3 };

// Comparison codes, in the order the reader tries them (two-character operators first).
enum : uint8_t { CMP_EQ = 0, CMP_NE = 1, CMP_LT = 2, CMP_GT = 3, CMP_LE = 4, CMP_GE = 5, CMP_AND = 6 };

struct NcCheat {
    char name[NC_CHEAT_NAME];
    int32_t on;
    int32_t activations;   // raised atomically by nc_cheat_set
    int32_t done;          // the activation a run last finished without a miss
    uint8_t once;
    uint32_t first, count;
    int32_t depth;         // ifs open while compiling
    uint64_t misses;
};

struct NcCheatOp {
    uint8_t kind, width, is_float, cmp;
    uint32_t addr;
    uint8_t levels;
    int32_t offsets[NC_CHEAT_LEVELS];
    // Raw bits to compare with or write: a float's 32-bit pattern, or an integer cut to width
    // bytes.
    uint32_t value;
};

static NcCheat g_cheats[NC_CHEATS_MAX];
static uint32_t g_n;
static NcCheatOp g_ops[NC_CHEAT_OPS_MAX];
static uint32_t g_nops;

void nc_cheats_reset()
{
    g_n = 0;
    g_nops = 0;
}

int32_t nc_cheat_add(const char *name, uint8_t on, uint8_t once)
{
    if (g_n >= NC_CHEATS_MAX)
        return -1;
    NcCheat *c = &g_cheats[g_n];
    memset(c, 0, sizeof *c);
    nc_strlcpy(c->name, name ? name : "", sizeof c->name);
    c->on = on ? 1 : 0;
    // A cheat that starts on gets activation 1 while done is 0, so a once cheat still has its
    // first run ahead.
    c->activations = c->on;
    c->once = once ? 1 : 0;
    c->first = g_nops;
    return (int32_t)g_n++;
}

// ---- the token readers

static void blanks(const char **p)
{
    while (**p == ' ' || **p == '\t')
        (*p)++;
}

// A signed number: [sign] then 0x-hexadecimal or decimal digits, at most 0xFFFFFFFF in magnitude.
static bool number(const char **cur, int64_t *out, bool *negative)
{
    // Parsing moves a copy, and the caller's cursor changes only on success; int_value,
    // float_value, comparison and address do the same.
    const char *p = *cur;
    blanks(&p);
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        p++;
        blanks(&p);
    }
    uint64_t v = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        if (nc_hex_digit(*p) < 0)
            return false;
        for (int d; (d = nc_hex_digit(*p)) >= 0; p++) {
            v = v * 16 + (uint64_t)d;
            // Checking after each digit keeps v within 32 bits before the next multiply, so a long
            // run of digits cannot wrap the 64-bit value.
            if (v > 0xFFFFFFFFull)
                return false;
        }
    } else if (*p >= '0' && *p <= '9') {
        for (; *p >= '0' && *p <= '9'; p++) {
            v = v * 10 + (uint64_t)(*p - '0');
            if (v > 0xFFFFFFFFull)
                return false;
        }
    } else {
        return false;
    }
    *out = neg ? -(int64_t)v : (int64_t)v;
    if (negative)
        *negative = neg;
    *cur = p;
    return true;
}

static bool int_value(const char **cur, uint32_t width, uint32_t *out)
{
    const char *p = *cur;
    int64_t v;
    if (!number(&p, &v, nullptr))
        return false;
    // The range takes signed and unsigned spellings alike: width 1 allows -128 to 255, so -1 and
    // 255 both end up as 0xFF.
    int64_t lo = -((int64_t)1 << (8 * width - 1)), hi = ((int64_t)1 << (8 * width)) - 1;
    if (v < lo || v > hi)
        return false;
    *out = (uint32_t)((uint64_t)v & (width == 4 ? 0xFFFFFFFFull : ((1ull << (8 * width)) - 1)));
    *cur = p;
    return true;
}

static bool float_value(const char **cur, uint32_t *bits)
{
    const char *p = *cur;
    blanks(&p);
    if (!*p || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        return false;   // strtof would skip other white space; a value follows the blanks directly
    char *end = nullptr;
    float f = strtof(p, &end);
    if (!end || end == p)
        return false;
    memcpy(bits, &f, 4);
    *cur = end;
    return true;
}

static bool comparison(const char **cur, uint8_t *code)
{
    // "<=" has to come before "<": otherwise "<=5" would match "<" and leave "=5" to fail as a
    // value.
    static const struct {
        const char *text;
        uint8_t code;
    } k[] = {{"==", CMP_EQ}, {"!=", CMP_NE}, {"<=", CMP_LE}, {">=", CMP_GE}, {"<", CMP_LT}, {">", CMP_GT}, {"&", CMP_AND}};
    const char *p = *cur;
    blanks(&p);
    for (const auto &e : k) {
        size_t n = strlen(e.text);
        if (strncmp(p, e.text, n) == 0) {
            *code = e.code;
            *cur = p + n;
            return true;
        }
    }
    return false;
}

// Only blanks and a comment remain.
static bool line_end(const char *p)
{
    blanks(&p);
    return !*p || *p == '#';
}

// ---- compiling

static bool refuse(char *msg, size_t size, const char *why)
{
    if (msg && size)
        nc_strlcpy(msg, why, size);
    return false;
}

// Counts the opening brackets, reads the base, then takes one closing bracket and an optional
// offset per level, innermost first. "[[0x1000]+8]-4" gives addr 0x1000, levels 2 and offsets 8
// and -4.
static bool address(const char **cur, NcCheatOp *op)
{
    const char *p = *cur;
    blanks(&p);
    uint32_t open = 0;
    while (*p == '[') {
        if (++open > NC_CHEAT_LEVELS)
            return false;
        p++;
        blanks(&p);
    }
    int64_t v;
    bool neg;
    if (!number(&p, &v, &neg) || neg)
        return false;
    op->addr = (uint32_t)v;
    op->levels = (uint8_t)open;
    for (uint32_t i = 0; i < open; i++) {
        blanks(&p);
        if (*p != ']')
            return false;
        p++;
        blanks(&p);
        op->offsets[i] = 0;
        // The digit must follow the sign directly, so "]+8" is an offset while "]+ 8" and "]+-8"
        // are refused.
        if ((*p == '+' || *p == '-') && p[1] >= '0' && p[1] <= '9') {
            bool minus = *p == '-';
            p++;
            if (!number(&p, &v, &neg) || neg)
                return false;
            // Negation is done in unsigned arithmetic: minus 4 is stored as 0xFFFFFFFC, and adding
            // that in resolve wraps round to subtract 4.
            op->offsets[i] = (int32_t)(minus ? 0u - (uint32_t)v : (uint32_t)v);
        } else if (*p == '+' || *p == '-') {
            return false;
        }
    }
    *cur = p;
    return true;
}

bool nc_cheat_line(const char *text, char *msg, size_t size)
{
    if (!g_n)
        return refuse(msg, size, "no cheat");
    NcCheat *c = &g_cheats[g_n - 1];
    const char *p = text ? text : "";
    blanks(&p);
    if (!*p || *p == '\n' || *p == '\r')
        return true;
    // Seven characters are enough: the longest keyword has four, so a longer word cut here still
    // matches none.
    char word[8];
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && p[n] != '\n' && p[n] != '\r' && p[n] != '\v' && p[n] != '\f' &&
           n < sizeof word - 1) {
        word[n] = (char)(p[n] >= 'A' && p[n] <= 'Z' ? p[n] + 32 : p[n]);
        n++;
    }
    word[n] = 0;
    if (word[0] == '#')
        return true;
    p += n;
    if (g_nops >= NC_CHEAT_OPS_MAX)
        return refuse(msg, size, "too many code lines");
    // The operation is built locally and appended, with count and depth changed, only after the
    // whole line has parsed, so a refused line leaves the cheat as it was.
    NcCheatOp op = {};
    if (strcmp(word, "else") == 0 || strcmp(word, "end") == 0) {
        if (c->depth <= 0)
            return refuse(msg, size, "no if to close");
        if (!line_end(p))
            return refuse(msg, size, "extra text");
        op.kind = word[1] == 'l' ? OP_ELSE : OP_END;
        if (op.kind == OP_END)
            c->depth--;
        g_ops[g_nops++] = op;
        c->count++;
        return true;
    }
    const char *suffix;
    if (word[0] == 'i' && word[1] == 'f') {
        op.kind = OP_IF;
        suffix = word + 2;
    } else if (word[0] == 'w') {
        op.kind = OP_WRITE;
        suffix = word + 1;
    } else {
        return refuse(msg, size, "unknown code");
    }
    if (strcmp(suffix, "8") == 0)
        op.width = 1;
    else if (strcmp(suffix, "16") == 0)
        op.width = 2;
    else if (strcmp(suffix, "32") == 0)
        op.width = 4;
    else if (strcmp(suffix, "f") == 0)
        op.width = 4, op.is_float = 1;
    else
        return refuse(msg, size, "unknown code");
    if (!address(&p, &op))
        return refuse(msg, size, "bad address");
    if (op.kind == OP_IF) {
        if (!comparison(&p, &op.cmp))
            return refuse(msg, size, "bad comparison");
        if (op.cmp == CMP_AND && op.is_float)
            return refuse(msg, size, "& compares integers");
    }
    if (!(op.is_float ? float_value(&p, &op.value) : int_value(&p, op.width, &op.value)))
        return refuse(msg, size, "bad value");
    // This limit equals the size of run_cheat's stack, so the ifs of a compiled cheat fit it.
    if (op.kind == OP_IF && c->depth >= NC_CHEAT_DEPTH)
        return refuse(msg, size, "ifs nested too deep");
    if (!line_end(p))
        return refuse(msg, size, "extra text");
    if (op.kind == OP_IF)
        c->depth++;
    g_ops[g_nops++] = op;
    c->count++;
    return true;
}

// ---- queries and switching

static NcCheat *slot(int32_t index)
{
    return index >= 0 && (uint32_t)index < g_n ? &g_cheats[index] : nullptr;
}

void nc_cheat_set(int32_t index, uint8_t on)
{
    NcCheat *c = slot(index);
    if (!c)
        return;
    // Only a change from off to on counts as an activation; setting on again while on does not
    // restart a once cheat.
    if (on && !c->on)
        std::atomic_ref<int32_t>(c->activations).fetch_add(1);
    c->on = on ? 1 : 0;
}

bool nc_cheat_on(int32_t index)
{
    NcCheat *c = slot(index);
    return c && c->on;
}

uint32_t nc_cheat_count()
{
    return g_n;
}

const char *nc_cheat_name(int32_t index)
{
    NcCheat *c = slot(index);
    return c ? c->name : "";
}

uint64_t nc_cheat_misses(int32_t index)
{
    NcCheat *c = slot(index);
    return c ? c->misses : 0;
}

// ---- running

static bool resolve(const NcCheatMem *mem, const NcCheatOp *op, uint32_t *out)
{
    // With 0x2000 stored at 0x1000, "[0x1000]+8" resolves to 0x2008. An unmapped or null pointer
    // ends the walk, and run_cheat counts a miss.
    uint32_t a = op->addr;
    for (uint32_t i = 0; i < op->levels; i++) {
        uint8_t b[4];
        if (!mem->read(mem->user, a, b, 4))
            return false;
        uint32_t ptr = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
        if (!ptr)
            return false;
        a = ptr + (uint32_t)op->offsets[i];
    }
    *out = a;
    return true;
}

static bool compare(const NcCheatOp *op, uint32_t m)
{
    if (op->is_float) {
        float fm, fv;
        memcpy(&fm, &m, 4);
        memcpy(&fv, &op->value, 4);
        switch (op->cmp) {
        case CMP_EQ: return fm == fv;
        case CMP_NE: return !(fm == fv);
        case CMP_LT: return fm < fv;
        case CMP_GT: return fm > fv;
        case CMP_LE: return fm <= fv;
        case CMP_GE: return fm >= fv;
        default: return false;
        }
    }
    // Integers compare unsigned, since both sides are zero-extended: a width 1 value written as -1
    // is 255 here and so exceeds 1.
    uint32_t v = op->value;
    switch (op->cmp) {
    case CMP_EQ: return m == v;
    case CMP_NE: return m != v;
    case CMP_LT: return m < v;
    case CMP_GT: return m > v;
    case CMP_LE: return m <= v;
    case CMP_GE: return m >= v;
    // All of the value's bits must be set: 6 & 2 holds, 4 & 6 does not.
    case CMP_AND: return (m & v) == v;
    default: return false;
    }
}

static uint32_t run_cheat(NcCheat *c, const NcCheatMem *mem)
{
    // before tells whether the code around the if was running, outcome what its condition gave;
    // else and end work out the new state from these two.
    struct Open {
        bool before, outcome;
    } stack[NC_CHEAT_DEPTH];
    uint32_t depth = 0, written = 0;
    bool executing = true;
    for (uint32_t i = 0; i < c->count && c->first + i < g_nops; i++) {
        const NcCheatOp *op = &g_ops[c->first + i];
        if (op->kind == OP_END) {
            if (depth)
                executing = stack[--depth].before;
            continue;
        }
        if (op->kind == OP_ELSE) {
            if (depth)
                executing = stack[depth - 1].before && !stack[depth - 1].outcome;
            continue;
        }
        if (op->kind == OP_IF) {
            if (depth == NC_CHEAT_DEPTH)
                continue;   // compiling never opens more
            // An if inside skipped code is pushed without touching memory, so its own else and end
            // still pair up and both its branches stay skipped.
            if (!executing) {
                stack[depth++] = {false, false};
                continue;
            }
            uint32_t a;
            uint8_t b[4] = {};
            if (!resolve(mem, op, &a) || !mem->read(mem->user, a, b, op->width)) {
                c->misses++;
                // A condition that cannot be read counts as false, so the pair {true, false} lets
                // its else branch run.
                stack[depth++] = {true, false};
                executing = false;
                continue;
            }
            uint32_t m = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
            bool outcome = compare(op, m);
            stack[depth++] = {true, outcome};
            executing = outcome;
            continue;
        }
        if (!executing)
            continue;
        uint32_t a;
        uint8_t now[4], want[4];
        if (!resolve(mem, op, &a) || !mem->read(mem->user, a, now, op->width)) {
            c->misses++;
            continue;
        }
        // The value is laid out little-endian: 0x1234 becomes 34 12 00 00, of which the first
        // width bytes are used.
        for (uint32_t k = 0; k < 4; k++)
            want[k] = (uint8_t)(op->value >> (8 * k));
        // Memory that already holds the value is neither rewritten nor counted in the result.
        if (memcmp(now, want, op->width) == 0)
            continue;
        if (mem->write(mem->user, a, want, op->width))
            written += op->width;
        else
            c->misses++;
    }
    return written;
}

uint32_t nc_cheats_run(const NcCheatMem *mem)
{
    uint32_t written = 0;
    for (uint32_t i = 0; i < g_n; i++) {
        NcCheat *c = &g_cheats[i];
        if (!c->on)
            continue;
        // Taken before the run: if another thread switches the cheat off and on meanwhile,
        // activations moves past act and a once cheat runs again next time.
        int32_t act = std::atomic_ref<int32_t>(c->activations).load();
        if (c->once && c->done == act)
            continue;
        if (!c->count) {
            c->done = act;
            continue;
        }
        // misses is a running total, so comparing it before and after tells whether this run had
        // one. A once cheat with a miss is tried again on the next call.
        uint64_t misses = c->misses;
        written += run_cheat(c, mem);
        if (c->misses == misses)
            c->done = act;
    }
    return written;
}
