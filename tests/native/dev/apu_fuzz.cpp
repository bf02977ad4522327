// Fuzz target for the audio unit on a RAM of its own: the guest owns its registers, the voice
// processor's methods and every record the unit reads from memory (voices, segment lists, HRTF and
// notifier areas, the DSPs' page tables and programs), so any sequence of them must run frames without
// a crash, a hang, undefined behaviour or a touch outside RAM. The input is 8-byte operations: a kind
// byte, a high byte and a 16-bit low half of the place, and a 32-bit value. Kinds (low 3 bits):
// 0 register write anywhere in the window, 1 and 6-7 voice processor method, 2-3 RAM word,
// 4 register read, 5 one frame. Two frames end every input. Bit 7 of the first kind byte turns the
// DSPs' preference on (they run to the end of their frame's work, as for a game that uses them).
#include "native/core/vm.h"
#include "native/dev/apu/apu.h"
#include "native/dev/apu/dsp/apu_dsp.h"
#include "tests/support/fuzz_ops.h"
#include "tests/support/state_round_trip.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kRam = 4u << 20;
// A voice processor already pointed at its records, as a driver leaves it, so short inputs reach the
// frames; the operations may move any of it.
constexpr uint32_t kVoices = 0x10000, kSge = 0x20000, kSsl = 0x30000, kNotify = 0x50000;
constexpr int kMaxFrames = 8;

NcApuDevice *device(std::vector<uint8_t> &ram)
{
    static NcVm vm = {};
    if (!g_apu) {
        setenv("NC_APU_WORKERS", "2", 0);
        vm.ram_view = ram.data();
        vm.ram_size = kRam;
        nc_dev_apu_setup(&vm);
    }
    return g_apu;
}

void reg(NcApuDevice *d, uint32_t o, uint32_t v) { apu_mmio_write(d, o, v, 4); }

void frame(NcApuDevice *d)
{
    mcpx_apu_update_dsp_preference(d);
    memset(d->mix, 0, sizeof d->mix);
    mcpx_apu_vp_frame(d, d->mix);
    mcpx_apu_dsp_frame(d, d->mix);
    d->frame_count++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<uint8_t> ram(kRam);
    NcApuDevice *d = device(ram);
    memset(ram.data(), 0, kRam);
    mcpx_apu_reset(d);
    // the cores as at power-on: a device reset leaves their state to their own reset registers, and one
    // input's program must not run on into the next
    dsp_destroy(d->gp.dsp);
    dsp_destroy(d->ep.dsp);
    g_apu_config.dsp = size && (data[0] & 0x80);
    mcpx_apu_dsp_init(d);
    d->frame_count = 0;
    reg(d, NV_PAPU_VPVADDR, kVoices);
    reg(d, NV_PAPU_VPSGEADDR, kSge);
    reg(d, NV_PAPU_VPSSLADDR, kSsl);
    reg(d, NV_PAPU_FENADDR, kNotify);
    for (uint32_t l = 0; l < 3; l++) reg(d, NV_PAPU_TVL2D + 12 * l, 0xFFFF);

    int frames = 0;
    for (size_t at = 0; at + 8 <= size; at += 8) {
        FuzzOp op = fuzz_op(data + at);
        uint32_t place = op.place, value = op.value;
        switch (op.kind & 7) {
        case 0: reg(d, (place % NC_APU_SIZE) & ~3u, value); break;
        case 2:
        case 3: memcpy(&ram[(place * 4u) % kRam], &value, 4); break;
        case 4: apu_mmio_read(d, (place % NC_APU_SIZE) & ~3u, 4); break;
        case 5:
            if (frames < kMaxFrames) {
                frame(d);
                frames++;
            }
            break;
        default: reg(d, APU_VP_BASE + (place & 0xFFFC), value); break;
        }
    }
    frame(d);
    frame(d);
    update_irq(d);   // as the frame thread's next pass does: a load evaluates the line at once
    state_round_trip("apu", nc_apu_state_save, nc_apu_state_load, 1);
    return 0;
}
