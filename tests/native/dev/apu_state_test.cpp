// The "APU " savestate section: the device's registers and the voice processor's state saved and loaded
// mid-sound, and states from other builds: unknown fields skipped, changed or missing fields refused.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "native/core/irq.h"
#include "native/core/rec.h"
#include "native/core/vm.h"
#include "native/dev/apu/apu.h"
#include "tests/support/stderr_capture.h"

namespace {

// 4 MB (4194304 bytes) stands in for guest RAM; the addresses the tests program, 0x10000 and
// 0x20000, must stay below it.
constexpr uint32_t kRam = 4u << 20;

// Each test gets its own RAM and a freshly set-up device. Tests call nc_dev_apu_setup a second
// time between save and load and go on using d, so they rely on set-up keeping the device at the
// same address.
struct ApuState : testing::Test {
    // vm.ram_view points into this vector, so it must not be resized once SetUp has run.
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRam);
    NcVm vm = {};
    NcApuDevice *d = nullptr;

    void SetUp() override
    {
        vm.ram_view = ram.data();
        vm.ram_size = kRam;
        nc_dev_apu_setup(&vm);
        d = g_apu;
    }
    // The bytes are copied out before nc_buf_free releases the buffer, so the caller owns the
    // result outright.
    std::vector<uint8_t> save()
    {
        NcBuf buf = {};
        EXPECT_TRUE(nc_apu_state_save(&buf));
        std::vector<uint8_t> out(buf.data, buf.data + buf.length);
        nc_buf_free(&buf);
        return out;
    }
    // The load runs inside capture_stderr so that a test can check the messages as well as the
    // result. *log is replaced, not appended to, so one string can serve several loads in turn.
    bool load(const std::vector<uint8_t> &bytes, std::string *log = nullptr)
    {
        bool ok = false;
        std::string text = capture_stderr([&] {
            NcRd rd = nc_rd_make(bytes.data(), bytes.size());
            ok = nc_apu_state_load(&rd, 1);
        });
        if (log)
            *log = text;
        return ok;
    }
};

// A hand-made tree: the version record, then the record's fields as given.
struct Tree {
    std::vector<uint8_t> b;
    // count_at is the offset of the field count inside b (4, just after the version); fields is
    // the running count that field() writes back there.
    uint32_t count_at = 0, fields = 0;
    // The count starts as a zero placeholder, so a tree with no fields is already well formed.
    Tree()
    {
        put32(1);   // version_id
        count_at = (uint32_t)b.size();
        put32(0);
    }
    // Least significant byte first: 0x1203 becomes 03 12 00 00.
    void put32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
    }
    // One field is a length byte, the name, a kind byte, size, count and then the data; a name
    // must therefore stay under 256 bytes. len is separate from size x count because a nested
    // record's bytes carry names and headers of their own, and because a test may claim a count it
    // does not back with data. The tree's count is patched after each field, so b is complete at
    // every step.
    void field(const std::string &name, uint8_t kind, uint32_t size, uint32_t count, const void *data, size_t len)
    {
        b.push_back((uint8_t)name.size());
        b.insert(b.end(), name.begin(), name.end());
        b.push_back(kind);
        put32(size);
        put32(count);
        b.insert(b.end(), (const uint8_t *)data, (const uint8_t *)data + len);
        fields++;
        memcpy(&b[count_at], &fields, 4);
    }
    void bytes(const std::string &name, const void *data, uint32_t size) { field(name, 1, size, 1, data, size); }
};

// A sub-record's bytes: a tree without the version record.
std::vector<uint8_t> record(const Tree &r) { return std::vector<uint8_t>(r.b.begin() + 4, r.b.end()); }

// The record of one DSP core, its DMA registers and its frame bookkeeping.
std::vector<uint8_t> dsp_record(const NcDsp *dsp)
{
    const NcDspCore &c = dsp->core;
    Tree core;
// The member's name becomes the field's name in the state, so renaming a member changes the
// format. The order of the lines below matters too, since the saved bytes are compared whole.
#define CORE(f) core.bytes(#f, &c.f, sizeof c.f)
    CORE(instr_cycle); CORE(pc); CORE(registers); CORE(stack); CORE(xram); CORE(yram); CORE(pram);
    CORE(mixbuffer); CORE(periph); CORE(loop_rep); CORE(pc_on_rep); CORE(interrupt_state);
    CORE(interrupt_instr_fetch); CORE(interrupt_save_pc); CORE(interrupt_counter); CORE(interrupt_ipl_to_raise);
    CORE(interrupt_pipeline_count); CORE(interrupt_ipl); CORE(interrupt_is_pending); CORE(num_inst);
    CORE(cur_inst_len); CORE(cur_inst); CORE(disasm_memory_ptr); CORE(exception_debugging);
    CORE(disasm_prev_inst_pc); CORE(disasm_is_looping); CORE(disasm_cur_inst); CORE(disasm_cur_inst_len);
    CORE(disasm_registers_save);
#undef CORE
    Tree dma;
    dma.bytes("configuration", &dsp->dma.configuration, 4);
    dma.bytes("control", &dsp->dma.control, 4);
    dma.bytes("start_block", &dsp->dma.start_block, 4);
    dma.bytes("next_block", &dsp->dma.next_block, 4);
    dma.bytes("error", &dsp->dma.error, 1);
    dma.bytes("eol", &dsp->dma.eol, 1);
    Tree t;
    std::vector<uint8_t> r = record(core);
    // The size given is that of the struct in memory, while r holds the longer named form of its
    // members; the two are not meant to agree.
    t.field("core", 2, sizeof(NcDspCore), 1, r.data(), r.size());
    r = record(dma);
    t.field("dma", 2, sizeof(NcDspDma), 1, r.data(), r.size());
    t.bytes("save_cycles", &dsp->save_cycles, 4);
    t.bytes("interrupts", &dsp->interrupts, 4);
    return record(t);
}

// Every field of this build from the device, except those named in skip.
Tree tree_of(NcApuDevice *d, const std::vector<std::string> &skip)
{
    Tree t;
    auto want = [&](const std::string &n) { return std::find(skip.begin(), skip.end(), n) == skip.end(); };
    std::vector<uint8_t> dsp = dsp_record(d->gp.dsp);
    // The DSPs, which the device holds by pointer, go in as kind 3; structs embedded in their
    // parent, such as core and dma, are kind 2.
    t.field("gp.dsp", 3, sizeof(NcDsp), 1, dsp.data(), dsp.size());
    t.bytes("gp.regs", d->gp.regs, sizeof d->gp.regs);
    dsp = dsp_record(d->ep.dsp);
    t.field("ep.dsp", 3, sizeof(NcDsp), 1, dsp.data(), dsp.size());
    t.bytes("ep.regs", d->ep.regs, sizeof d->ep.regs);
    if (want("regs"))
        t.bytes("regs", d->regs, sizeof d->regs);
    if (want("vp.inbuf_sge_handle"))
        t.bytes("vp.inbuf_sge_handle", &d->vp.inbuf_sge_handle, 4);
    if (want("vp.outbuf_sge_handle"))
        t.bytes("vp.outbuf_sge_handle", &d->vp.outbuf_sge_handle, 4);
    if (want("vp.ssl")) {
        Tree sub;
        std::vector<uint8_t> recs;
        for (const NcApuVoiceData &s : d->vp.ssl) {
            Tree r;
            r.bytes("base", s.base, 8);
            r.bytes("count", s.count, 2);
            r.bytes("ssl_index", &s.ssl_index, 4);
            r.bytes("ssl_seg", &s.ssl_seg, 4);
            recs.insert(recs.end(), r.b.begin() + 4, r.b.end());   // without the version record
        }
        // The 256 voice records follow one another, each with its own field count. The size is 20,
        // not the 18 bytes of the four members (8 + 2 + 4 + 4), because two bytes of padding align
        // ssl_index.
        t.field("vp.ssl", 2, 20, 256, recs.data(), recs.size());
    }
    if (want("vp.ssl_base_page"))
        t.bytes("vp.ssl_base_page", &d->vp.ssl_base_page, 4);
    if (want("vp.hrtf_submix"))
        t.bytes("vp.hrtf_submix", d->vp.hrtf_submix, 4);
    if (want("vp.hrtf_headroom"))
        t.bytes("vp.hrtf_headroom", &d->vp.hrtf_headroom, 1);
    if (want("vp.submix_headroom"))
        t.bytes("vp.submix_headroom", d->vp.submix_headroom, 32);
    if (want("vp.voice_locked"))
        t.bytes("vp.voice_locked", d->vp.voice_locked, 32);
    if (want("vp.hrtf"))
        t.bytes("vp.hrtf", &d->vp.hrtf, sizeof d->vp.hrtf);
    // "vp.off" is no field's name but a key for three: it drops off_pending here and off_notifier
    // and off_frames below, together.
    if (want("vp.off"))
        t.bytes("vp.off_pending", d->vp.off_pending, 32);
    if (want("vp.off")) {
        t.bytes("vp.off_notifier", d->vp.off_notifier, 256);
        t.bytes("vp.off_frames", d->vp.off_frames, 256);
    }
    return t;
}

TEST_F(ApuState, SavedMidSoundAndLoadedBackWithoutAMessage)
{
    apu_mmio_write(d, NV_PAPU_VPVADDR, 0x10000, 4);
    apu_mmio_write(d, NV_PAPU_SECTL, 0x10, 4);
    // Selects voice 7 for the list write that follows, which is why ssl[7] is checked after the
    // load.
    apu_mmio_write(d, APU_VP_BASE + 0x2F8, 7, 4);
    apu_mmio_write(d, APU_VP_BASE + 0x320, 0x1203, 4);   // voice 7's list A: entry 0x12, 3 segments
    apu_mmio_write(d, APU_VP_BASE + 0x160, 5, 4);
    // Entry 5, selected by the write before, gets its ITD from the upper half: 0x0400 is 1024, and
    // 1024 / 512 = 2.0.
    apu_mmio_write(d, APU_VP_BASE + 0x43C, 0x04000000, 4);
    apu_mmio_write(d, APU_VP_BASE + 0x204, 6, 4);
    d->vp.ssl[7].ssl_seg = 2;
    std::vector<uint8_t> saved = save();
    EXPECT_EQ(tree_of(d, {}).b, saved);   // the layout as this build writes it

    // Set-up clears the device, as the next check confirms, so the values found after the load can
    // come from nowhere but the saved bytes.
    nc_dev_apu_setup(&vm);
    EXPECT_EQ(d->vp.ssl[7].count[0], 0);
    std::string log;
    ASSERT_TRUE(load(saved, &log));
    EXPECT_EQ(log.find("apu: mcpx-apu"), std::string::npos) << log;
    EXPECT_EQ(d->vp.ssl[7].base[0], 0x12u);
    EXPECT_EQ(d->vp.ssl[7].count[0], 3);
    EXPECT_EQ(d->vp.ssl[7].ssl_seg, 2u);
    EXPECT_EQ(d->vp.submix_headroom[1], 6);
    EXPECT_EQ(d->vp.hrtf.current_entry, 5u);
    EXPECT_FLOAT_EQ(d->vp.hrtf.entries[5].itd, 2.0f);
    EXPECT_EQ(apu_reg(d, NV_PAPU_SECTL), 0x10u);
    // voice_view is a host pointer and is not among the stored fields; the load has to derive it
    // again from the restored VPVADDR register.
    EXPECT_EQ(d->vp.voice_view, ram.data() + 0x10000);   // the view again
}

TEST_F(ApuState, FieldsFromOtherBuildsAreSkippedOrRefused)
{
    std::string log;
    Tree extra = tree_of(d, {});
    uint32_t x = 1;
    extra.bytes("vp.gone", &x, 4);
    EXPECT_TRUE(load(extra.b, &log));
    EXPECT_NE(log.find("apu: mcpx-apu.vp.gone is no longer stored: skipped"), std::string::npos) << log;

    EXPECT_TRUE(load(tree_of(d, {"vp.hrtf"}).b, &log)) << log;   // optional
    EXPECT_TRUE(load(tree_of(d, {"vp.off"}).b, &log)) << log;    // a state older than the deferred voice-offs

    // This tree still has 16 fields, but the message counts the required ones: vp.hrtf and the
    // three voice-off fields are optional, which leaves 13, less the one dropped here.
    EXPECT_FALSE(load(tree_of(d, {"vp.ssl_base_page"}).b, &log));
    EXPECT_NE(log.find("apu: mcpx-apu: the state has 12 of this core's 13 fields"), std::string::npos) << log;

    // The real register block is left out and one of half its size, 262144 bytes against 524288,
    // is added under the same name.
    Tree half = tree_of(d, {"regs"});
    std::vector<uint8_t> regs(262144);
    half.bytes("regs", regs.data(), 262144);
    EXPECT_FALSE(load(half.b, &log));
    EXPECT_NE(log.find("apu: mcpx-apu.regs changed (kind 1 size 262144 x1, now 1 size 524288 x1)"), std::string::npos)
        << log;
}

// What an interrupt in flight needs: a notification delivered and not yet acknowledged at the save raises
// the line after the load, and a voice-off notification still deferred is delivered by the next frame,
// each once.
TEST_F(ApuState, ANotificationPendingAtTheSaveRaisesTheLineOnceAfterTheLoad)
{
    apu_mmio_write(d, NV_PAPU_FENADDR, 0x20000, 4);
    apu_mmio_write(d, NV_PAPU_IEN, 0x61, 4);
    apu_mmio_write(d, NV_PAPU_FETFORCE1, 0x8000, 4);
    apu_mmio_write(d, NV_PAPU_TVL2D, 0xFFFF, 4);
    apu_mmio_write(d, APU_VP_BASE + 0x128, 0x21, 4);   // VOICE_OFF of voice 0x21: its notification waits
    EXPECT_TRUE(mcpx_apu_vp_off_pending(d));
    // Bit 0x20 is enabled in IEN (0x61), so update_irq raises the line and sets bit 0 of ISTS as
    // well; hence the 0x21 expected after the load.
    apu_reg_or(d, NV_PAPU_ISTS, 0x20);                 // an earlier notification, not yet acknowledged
    update_irq(d);
    std::vector<uint8_t> saved = save();

    // Reads the APU's bit among the pending interrupts, whether or not it is enabled, as 0 or 1.
    auto raised = [] {
        uint32_t enabled, pending;
        nc_irq_state(&enabled, &pending);
        return (pending >> NC_IRQ_APU) & 1;
    };
    nc_dev_apu_setup(&vm);
    EXPECT_EQ(raised(), 0u);
    ASSERT_TRUE(load(saved));
    EXPECT_EQ(apu_reg(d, NV_PAPU_ISTS) & 0x21, 0x21u);
    EXPECT_EQ(raised(), 1u);                    // raised again for the guest's routine
    apu_mmio_write(d, NV_PAPU_ISTS, 0x60, 4);   // which acknowledges it
    EXPECT_EQ(raised(), 0u);

    EXPECT_TRUE(mcpx_apu_vp_off_pending(d));
    se_frame(d);
    se_frame(d);
    EXPECT_FALSE(mcpx_apu_vp_off_pending(d));
    // Voice 0x21 has four 16-byte notifiers; the third is number 0x21 x 4 + 2 = 134, at offset
    // 2144, and its last byte lies at 0x2086F.
    EXPECT_EQ(ram[0x20000 + (0x21 * 4 + 2) * 16 + 15], 1);   // the voice-off notifier, written after the load
    EXPECT_EQ(apu_reg(d, NV_PAPU_ISTS) & 0x60, 0x60u);
}

TEST_F(ApuState, ADamagedSectionIsRefusedAndBadIndexesAreMasked)
{
    std::vector<uint8_t> saved = save();
    std::string log;
    std::vector<uint8_t> cut(saved.begin(), saved.begin() + (long)saved.size() / 2);
    EXPECT_FALSE(load(cut));
    std::vector<uint8_t> version = saved;
    // The version is stored low byte first, so changing the first byte makes it 2. The version
    // argument that load() passes stays 1, so the refusal comes from the stored number.
    version[0] = 2;
    EXPECT_FALSE(load(version, &log));
    EXPECT_NE(log.find("apu: state version 2, this core reads 1"), std::string::npos) << log;
    Tree huge;
    huge.field("vp.ssl", 2, 20, 0xFFFFFFFFu, nullptr, 0);   // a count no state can hold
    EXPECT_FALSE(load(huge.b));

    // Out-of-range values are planted directly in the device to go through a save and a load: 0xFF
    // must come back as 7 or 0x1F, and 0x12345 as its lowest bit, 1, since a voice has two lists.
    d->vp.hrtf_headroom = 0xFF;
    d->vp.submix_headroom[3] = 0xFF;
    d->vp.hrtf_submix[2] = 0xFF;
    d->vp.ssl[9].ssl_index = 0x12345;
    ASSERT_TRUE(load(save()));
    EXPECT_EQ(d->vp.hrtf_headroom, 7);
    EXPECT_EQ(d->vp.submix_headroom[3], 7);
    EXPECT_EQ(d->vp.hrtf_submix[2], 0x1F);
    EXPECT_EQ(d->vp.ssl[9].ssl_index, 1u);
}

}  // namespace
