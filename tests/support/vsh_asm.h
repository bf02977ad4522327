// NV2A vertex-program assembler for tests: readable text into the 4-word transform-program slots.
//
// One slot per line; '#' starts a comment. A line holds a MAC operation, an ILU operation, or both
// separated by ':' (MAC first). An operation is NAME destinations, sources:
//   MAD R2.xz & oPos.xz, v0, c[4], -R1.yyzw     two destinations (a temporary and an output) join with '&'
//   DP4 oPos.x, v0, c[A0+3] : RSQ R1.w, c[3].x  a relative constant; a paired ILU writes R1
//   ARL A0, v1.x                                 the address register
//   NOP                                          an empty slot
// Destinations: R0..R12 (R12 is oPos), oPos oD0 oD1 oFog oPts oB0 oB1 oT0..oT3 or o<n>, c[n], A0; a
// mask is 1-4 letters of xyzw in order. Sources: [-]R<n>, v<n>, c[n], c[A0+n]; a swizzle of 1-4 letters
// repeats its last letter. MOV in the first place is the MAC's (": MOV ..." is the ILU's); RCP RCC RSQ
// EXP LOG LIT are the ILU's.
// The encoding shares one input index, one constant index and one temporary destination per slot: a
// line that needs two of them is an error, as is anything unknown.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct VshAsmOperand {
    uint32_t mux = 0;      // 0 none, 1 temporary, 2 input, 3 context
    uint32_t index = 0;
    bool relative = false;
    bool negate = false;
    uint8_t swz[4] = {0, 1, 2, 3};
};

struct VshAsmDest {
    int kind = 0;          // 0 none, 1 temporary, 2 output, 3 context, 4 address
    uint32_t index = 0;
    uint32_t mask = 0xF;
};

struct VshAsmSlot {
    uint32_t w[4] = {0, 0, 0, 0};
    bool has_in = false, has_c = false, has_temp_dst = false, has_out_dst = false;
    uint32_t in_index = 0, c_index = 0, temp_index = 0;
    bool relative = false;
    VshAsmOperand op[3];   // A, B, C
    bool used[3] = {false, false, false};
};

static inline std::string vsh_asm_trim(std::string s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

static inline bool vsh_asm_num(const std::string &s, uint32_t *v) {
    if (s.empty() || s.size() > 4)
        return false;
    for (char ch : s)
        if (!isdigit((unsigned char)ch))
            return false;
    *v = (uint32_t)std::stoul(s);
    return true;
}

static inline bool vsh_asm_mask(const std::string &s, uint32_t *mask) {
    static const char k_order[] = "xyzw";
    *mask = 0;
    int last = -1;
    for (char ch : s) {
        const char *p = strchr(k_order, ch);
        if (!ch || !p || p - k_order <= last)
            return false;
        last = (int)(p - k_order);
        *mask |= 8u >> last;
    }
    return *mask != 0;
}

static inline bool vsh_asm_dest(std::string s, VshAsmDest *d) {
    static const char *const k_outs[] = {"oPos", "", "", "oD0", "oD1", "oFog", "oPts",
                                         "oB0", "oB1", "oT0", "oT1", "oT2", "oT3"};
    s = vsh_asm_trim(s);
    size_t dot = s.find('.');
    std::string reg = s.substr(0, dot);
    d->mask = 0xF;
    if (dot != std::string::npos && !vsh_asm_mask(s.substr(dot + 1), &d->mask))
        return false;
    if (reg == "A0") {
        d->kind = 4;
        return true;
    }
    for (uint32_t i = 0; i < 13; i++)
        if (k_outs[i][0] && reg == k_outs[i]) {
            d->kind = 2;
            d->index = i;
            return true;
        }
    if (reg.size() > 3 && reg[0] == 'c' && reg[1] == '[' && reg.back() == ']') {
        d->kind = 3;
        return vsh_asm_num(reg.substr(2, reg.size() - 3), &d->index) && d->index < 256;
    }
    if (reg.size() > 1 && (reg[0] == 'R' || reg[0] == 'o')) {
        d->kind = reg[0] == 'R' ? 1 : 2;
        return vsh_asm_num(reg.substr(1), &d->index) && d->index < (reg[0] == 'R' ? 16u : 256u);
    }
    return false;
}

static inline bool vsh_asm_source(std::string s, VshAsmOperand *o) {
    s = vsh_asm_trim(s);
    *o = VshAsmOperand();
    if (!s.empty() && s[0] == '-') {
        o->negate = true;
        s = vsh_asm_trim(s.substr(1));
    }
    std::string reg = s, swz;
    size_t dot = s.rfind('.');
    if (dot != std::string::npos && s.find(']', dot) == std::string::npos) {
        reg = s.substr(0, dot);
        swz = s.substr(dot + 1);
    }
    if (!swz.empty()) {
        if (swz.size() > 4)
            return false;
        for (size_t k = 0; k < 4; k++) {
            char ch = swz[k < swz.size() ? k : swz.size() - 1];
            const char *p = strchr("xyzw", ch);
            if (!ch || !p)
                return false;
            o->swz[k] = (uint8_t)(p - "xyzw");
        }
    }
    if (reg.size() > 3 && reg[0] == 'c' && reg[1] == '[' && reg.back() == ']') {
        std::string in = reg.substr(2, reg.size() - 3);
        o->mux = 3;
        if (in.rfind("A0+", 0) == 0) {
            o->relative = true;
            in = in.substr(3);
        } else if (in == "A0") {
            o->relative = true;
            in = "0";
        }
        return vsh_asm_num(in, &o->index) && o->index < 256;
    }
    if (reg.size() > 1 && (reg[0] == 'R' || reg[0] == 'v')) {
        o->mux = reg[0] == 'R' ? 1 : 2;
        return vsh_asm_num(reg.substr(1), &o->index) && o->index < 16;
    }
    if (reg == "oPos") {
        o->mux = 1;
        o->index = 12;
        return true;
    }
    return false;
}

// Places a source in operand slot n (0 A, 1 B, 2 C) and in the shared index fields.
static inline bool vsh_asm_place(VshAsmSlot *sl, int n, const VshAsmOperand &o, std::string *err) {
    if (sl->used[n]) {
        const VshAsmOperand &p = sl->op[n];
        if (p.mux != o.mux || p.index != o.index || p.relative != o.relative || p.negate != o.negate ||
            memcmp(p.swz, o.swz, 4)) {
            *err = "operand slot used twice";
            return false;
        }
    }
    if (o.mux == 2) {
        if (sl->has_in && sl->in_index != o.index) {
            *err = "two input registers in one slot";
            return false;
        }
        sl->has_in = true;
        sl->in_index = o.index;
    } else if (o.mux == 3) {
        if (sl->has_c && (sl->c_index != o.index || sl->relative != o.relative)) {
            *err = "two constants in one slot";
            return false;
        }
        sl->has_c = true;
        sl->c_index = o.index;
        sl->relative = o.relative;
    }
    sl->used[n] = true;
    sl->op[n] = o;
    return true;
}

static inline std::vector<std::string> vsh_asm_split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        parts.push_back(vsh_asm_trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
        if (p == std::string::npos)
            return parts;
        start = p + 1;
    }
}

// One operation of a slot; ilu_place: the text stood after ':'.
static inline bool vsh_asm_op(VshAsmSlot *sl, std::string text, bool ilu_place, bool paired, std::string *err) {
    static const char *const k_mac[] = {"", "MOV", "MUL", "ADD", "MAD", "DP3", "DPH", "DP4",
                                        "DST", "MIN", "MAX", "SLT", "SGE", "ARL"};
    static const char *const k_ilu[] = {"", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT"};
    size_t sp = text.find_first_of(" \t");
    std::string name = text.substr(0, sp), rest = sp == std::string::npos ? "" : text.substr(sp + 1);
    int mac = -1, ilu = -1;
    for (int i = 1; i < 14; i++)
        if (!ilu_place && name == k_mac[i])
            mac = i;
    for (int i = 1; i < 8; i++)
        if (name == k_ilu[i] && (ilu_place || i > 1))
            ilu = i;
    if (mac < 0 && ilu < 0) {
        *err = "unknown operation " + name;
        return false;
    }
    std::vector<std::string> args = vsh_asm_split(rest, ',');
    if (args.empty() || args[0].empty()) {
        *err = "no destination";
        return false;
    }
    std::vector<std::string> dests = vsh_asm_split(args[0], '&');
    int want = mac >= 0 ? (mac == 1 || mac == 13 ? 1 : mac == 4 ? 3 : 2) : 1;
    if ((int)args.size() - 1 != want) {
        *err = "wrong operand count for " + name;
        return false;
    }
    if (mac >= 0)
        sl->w[1] |= (uint32_t)mac << 21;
    else
        sl->w[1] |= (uint32_t)ilu << 25;
    for (const std::string &ds : dests) {
        VshAsmDest d;
        if (!vsh_asm_dest(ds, &d)) {
            *err = "bad destination " + ds;
            return false;
        }
        if (d.kind == 4) {
            if (mac != 13) {
                *err = "only ARL writes A0";
                return false;
            }
        } else if (d.kind == 1) {
            if (sl->has_temp_dst && ilu < 0) {
                *err = "two temporary destinations";
                return false;
            }
            if (ilu >= 0 && paired) {
                if (d.index != 1) {
                    *err = "a paired ILU writes R1";
                    return false;
                }
                sl->w[3] |= d.mask << 16;
                continue;
            }
            if (sl->has_temp_dst && sl->temp_index != d.index) {
                *err = "two temporary destinations";
                return false;
            }
            sl->has_temp_dst = true;
            sl->temp_index = d.index;
            sl->w[3] |= d.index << 20 | d.mask << (ilu >= 0 ? 16 : 24);
        } else {
            if (sl->has_out_dst) {
                *err = "two output destinations";
                return false;
            }
            sl->has_out_dst = true;
            sl->w[3] |= d.index << 3 | (d.kind == 2 ? 1u << 11 : 0) | d.mask << 12 | (ilu >= 0 ? 4u : 0);
        }
    }
    static const int k_slots[14][3] = {{0}, {0}, {0, 1}, {0, 2}, {0, 1, 2}, {0, 1}, {0, 1}, {0, 1},
                                       {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0}};
    for (int n = 0; n < want; n++) {
        VshAsmOperand o;
        if (!vsh_asm_source(args[1 + n], &o)) {
            *err = "bad source " + args[1 + n];
            return false;
        }
        if (!vsh_asm_place(sl, mac >= 0 ? k_slots[mac][n] : 2, o, err))
            return false;
    }
    return true;
}

static inline void vsh_asm_encode_operands(VshAsmSlot *sl) {
    uint32_t *w = sl->w;
    const VshAsmOperand &a = sl->op[0], &b = sl->op[1], &c = sl->op[2];
    auto swz = [](const VshAsmOperand &o) {
        return (uint32_t)o.swz[0] << 6 | o.swz[1] << 4 | o.swz[2] << 2 | o.swz[3];
    };
    w[1] |= sl->in_index << 9 | sl->c_index << 13;
    if (sl->used[0])
        w[1] |= swz(a) | (a.negate ? 1u << 8 : 0), w[2] |= a.mux << 26 | (a.mux == 1 ? a.index << 28 : 0);
    if (sl->used[1])
        w[2] |= swz(b) << 17 | (b.negate ? 1u << 25 : 0) | b.mux << 11 | (b.mux == 1 ? b.index << 13 : 0);
    if (sl->used[2]) {
        w[2] |= swz(c) << 2 | (c.negate ? 1u << 10 : 0);
        w[3] |= c.mux << 28;
        if (c.mux == 1)
            w[3] |= (c.index & 3) << 30, w[2] |= c.index >> 2;
    }
    if (sl->relative)
        w[3] |= 2;
}

// Assembles text into 4 words a slot; the last slot gets the final flag unless final is false.
// Returns false with *err naming the line's fault.
static inline bool vsh_asm(const std::string &text, std::vector<uint32_t> *words, std::string *err,
                           bool final = true) {
    words->clear();
    std::vector<std::string> lines = vsh_asm_split(text, '\n');
    int line_no = 0;
    for (std::string line : lines) {
        line_no++;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line = vsh_asm_trim(line.substr(0, hash));
        if (line.empty())
            continue;
        VshAsmSlot sl;
        if (line != "NOP") {
            std::vector<std::string> ops = vsh_asm_split(line, ':');
            if (ops.size() > 2) {
                *err = "line " + std::to_string(line_no) + ": more than two operations";
                return false;
            }
            bool paired = ops.size() == 2 && !ops[0].empty();
            for (size_t i = 0; i < ops.size(); i++)
                if ((i > 0 || !ops[i].empty()) && !vsh_asm_op(&sl, ops[i], i == 1, paired, err)) {
                    *err = "line " + std::to_string(line_no) + ": " + *err;
                    return false;
                }
            vsh_asm_encode_operands(&sl);
        }
        words->insert(words->end(), sl.w, sl.w + 4);
    }
    if (final && !words->empty())
        (*words)[words->size() - 1] |= 1;
    return true;
}
