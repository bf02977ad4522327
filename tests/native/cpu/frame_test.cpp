// The register frame's accessors and the savestate record of a thread context.
#include "native/cpu/cpu.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(X86Frame, FlagsKeepIfAndTfApart)
{
    NcFrame f = {};
    nc_frame_set_gpr(&f, 3, 0xDEADBEEF);
    EXPECT_EQ(f.gpr[3], 0xDEADBEEFull);   // upper half zero
    nc_frame_set_eflags(&f, 0xFFFFFFFF);
    EXPECT_EQ(f.eflags & 0x300, 0x200u);   // the host image never carries TF
    EXPECT_TRUE(nc_frame_if(&f));
    EXPECT_EQ(nc_frame_eflags(&f), 0x200FD7u);
    nc_frame_set_eflags(&f, 0);
    EXPECT_FALSE(nc_frame_if(&f));
    EXPECT_EQ(nc_frame_eflags(&f), 2u);
}

TEST(X86Frame, SavedImageIsCopiedWhenValid)
{
    NcFrame f = {};
    f.fpu_valid = 1;
    memset(f.fx, 0xA5, sizeof f.fx);
    f.eip = 0x1234;
    NcContext c;
    nc_frame_save(&f, &c);
    EXPECT_EQ(memcmp(c.fx, f.fx, 512), 0);
    EXPECT_EQ(c.eip, 0x1234u);
    EXPECT_EQ(f.fpu_valid, 1u);
}

TEST(X86Frame, SavestateRecordRoundTrip)
{
    NcContext c;
    nc_context_init(nullptr, &c, 0x10000, 0x30000);
    EXPECT_EQ(c.eflags, 0x202u);
    nc_context_set_gpr(&c, 0, 0x11);
    c.eflags = 0x200ED7;   // CF PF AF ZF SF TF IF DF OF ID
    for (int i = 0; i < 128; i++)
        c.fx[160 + i] = (uint8_t)i;   // XMM0-7
    NcCpuState st;
    nc_context_export(&c, &st);
    EXPECT_EQ(st.rip, 0x10000u);
    EXPECT_EQ(st.gregs[4], 0x30000u);
    EXPECT_EQ(st.pf_raw, 0u);
    EXPECT_EQ(st.af_raw, 0x10u);
    EXPECT_EQ(st.fcw, 0x37Fu);
    EXPECT_EQ(st.mxcsr, 0x1F80u);
    EXPECT_EQ(st.cs_idx, 8u);
    EXPECT_EQ(st.fs_idx, 0x28u);
    for (int i = 16; i < 32; i++)
        EXPECT_EQ(st.xmm[i], 0u);
    st.pf_raw = 1;   // not read back
    st.flags[1] = 0;
    st.flags[12] = 1;   // not one of the ten flags kept
    NcContext back;
    nc_context_import(&back, &st);
    EXPECT_EQ(back.eflags, 0x200ED7u);
    EXPECT_EQ(nc_context_gpr(&back, 0), 0x11u);
    EXPECT_EQ(memcmp(back.fx + 160, c.fx + 160, 128), 0);
    EXPECT_EQ(memcmp(back.fx, c.fx, 32), 0);
}
