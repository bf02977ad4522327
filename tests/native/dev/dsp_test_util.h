// Test fixture for the DSP56300 core: a bare core with no guest memory behind its DMA, a program
// loader, accumulator helpers and a loader for the assembler's "P/X/Y address word" output.
#pragma once

#include "native/dev/apu/dsp/dsp_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

struct DspFixture {
    NcDsp *d = dsp_init(nullptr, nullptr, nullptr);
    NcDspCore *c = &d->core;
    ~DspFixture() { dsp_destroy(d); }
    void load(std::initializer_list<uint32_t> words, uint32_t at = 0)
    {
        for (uint32_t w : words) dsp_write_memory(d, 'P', at++, w);
    }
    void step(int n = 1)
    {
        for (int i = 0; i < n; i++) dsp_step(d);
    }
    uint32_t &reg(int n) { return c->registers[n]; }
    void set_acc(int acc, uint32_t a2, uint32_t a1, uint32_t a0)
    {
        reg(DSP_REG_A2 + acc) = a2;
        reg(DSP_REG_A1 + acc) = a1;
        reg(DSP_REG_A0 + acc) = a0;
    }
    uint64_t acc(int acc)
    {
        return (uint64_t)reg(DSP_REG_A2 + acc) << 48 | (uint64_t)reg(DSP_REG_A1 + acc) << 24 |
               reg(DSP_REG_A0 + acc);
    }
    // Loads "P 0000 301000"-style lines; returns false when the file cannot be read.
    bool load_lod(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "r");
        if (!f) return false;
        char line[256];
        while (fgets(line, sizeof line, f)) {
            char space;
            unsigned addr, word;
            if (sscanf(line, "%c %x %x", &space, &addr, &word) == 3 && strchr("PXY", space))
                dsp_write_memory(d, space, addr, word);
        }
        fclose(f);
        return true;
    }
};

// A 56-bit accumulator literal written as its three fields.
static inline uint64_t acc56(uint32_t a2, uint32_t a1, uint32_t a0)
{
    return (uint64_t)a2 << 48 | (uint64_t)a1 << 24 | a0;
}
