// Fuzz target for the USB host controller and the devices behind it (the front-panel hub, player
// hubs, pads) on a RAM of its own: the guest owns the controller's registers and every descriptor and
// buffer it walks, so any of them must run frames without a crash, a hang, undefined behaviour or a
// touch outside RAM. The input is 8-byte operations: a kind byte, a high byte and a 16-bit low half
// of the place, and a 32-bit value. Kinds (low 3 bits): 0-1 register write, 2-4 RAM word, 5 register
// read, 6 one frame, 7 pad input. The first operation's kind byte bits 3-6 give the plugged players.
#include "native/dev/ohci.h"

#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/core/vm.h"
#include "native/dev/xid.h"
#include "tests/support/fuzz_ops.h"
#include "tests/support/state_round_trip.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kRam = 0x10000;
constexpr int kMaxFrames = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<uint8_t> ram(kRam);
    static NcVm vm = {};
    static bool once = [] {
        nc_irq_init();
        return true;
    }();
    (void)once;
    memset(ram.data(), 0, kRam);
    vm.ram_size = kRam;
    vm.ram_view = ram.data();
    nc_mmio_reset();
    nc_pad_reset();
    uint32_t players = size ? (data[0] >> 3 & 15) : 1;
    nc_dev_ohci_setup(&vm, players ? players : 1, size && (data[0] & 0x80));

    int frames = 0;
    for (size_t at = 0; at + 8 <= size; at += 8) {
        FuzzOp op = fuzz_op(data + at);
        uint32_t place = op.place, value = op.value;
        uint64_t v = value;
        switch (op.kind & 7) {
        case 0:
        case 1: nc_mmio_access(NC_OHCI_BASE + (place & 0xFFC), 4, true, &v); break;
        case 5: nc_mmio_access(NC_OHCI_BASE + (place & 0xFFC), 4, false, &v); break;
        case 6:
            if (frames++ < kMaxFrames) nc_dev_ohci_frame();
            break;
        case 7: {
            NcPadReport pad = {};
            pad.buttons = (uint16_t)value;
            pad.analog[place % 8] = (uint8_t)(value >> 16);
            pad.lx = (int16_t)(value >> 8);
            nc_pad_set(place >> 8 & 3, &pad);
            break;
        }
        default: memcpy(&ram[(place * 4u) % kRam], &value, 4); break;
        }
    }
    for (int i = 0; i < 3; i++) nc_dev_ohci_frame();
    state_round_trip("usb", nc_usb_state_save, nc_usb_state_load, 2);
    nc_dev_ohci_setup(nullptr, 1, false);
    nc_mmio_reset();
    return 0;
}
