// Fuzz target for the network card on a RAM of its own: the guest owns its registers, both descriptor
// rings and every buffer they name, and the network hands it any frame, so any of them must run without
// a crash, a hang, undefined behaviour or a touch outside RAM. The input is 8-byte operations: a kind
// byte, a high byte and a 16-bit low half of the place, and a 32-bit value. Kinds (low 3 bits): 0-1
// register write, 2-3 RAM word, 4 register read, 5 a received frame (value's low 11 bits of length,
// taken from RAM at the place), 6 a receive pass, 7 the clock on by value microseconds.
#include "native/dev/nvnet.h"

#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/core/vm.h"
#include "native/net/net.h"
#include "tests/support/fuzz_ops.h"
#include "tests/support/state_round_trip.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kRam = 0x10000;
constexpr int kMaxPasses = 32;
uint64_t g_clock_ns;

bool fake_init() { return true; }
void fake_input(const uint8_t *, uint32_t) {}
const NcNetBackend k_fake = {"fake", fake_init, fake_input, nullptr, nullptr};
uint64_t fake_clock() { return g_clock_ns; }

void drain()
{
    uint8_t frame[2048];
    while (nc_net_peek()) nc_net_recv(frame, sizeof frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<uint8_t> ram(kRam);
    static NcVm vm = {};
    static bool once = [] {
        if (!nc_net_start_backend(&k_fake)) abort();
        nc_irq_init();
        nc_irq_enable(NC_IRQ_NVNET, true);
        nc_dev_nvnet_set_clock(fake_clock);
        return true;
    }();
    (void)once;
    memset(ram.data(), 0, kRam);
    vm.ram_size = kRam;
    vm.ram_view = ram.data();
    nc_mmio_reset();
    g_clock_ns = 1000000000;
    drain();
    nc_dev_nvnet_setup(&vm);

    int passes = 0;
    for (size_t at = 0; at + 8 <= size; at += 8) {
        FuzzOp op = fuzz_op(data + at);
        uint32_t place = op.place, value = op.value;
        uint64_t v = value;
        switch (op.kind & 7) {
        case 0:
        case 1: nc_mmio_access(NC_NVNET_BASE + (place % NC_NVNET_SIZE & ~3u), 4, true, &v); break;
        case 4: nc_mmio_access(NC_NVNET_BASE + (place % NC_NVNET_SIZE & ~3u), 4, false, &v); break;
        case 5: {
            uint32_t from = (place * 4u) % kRam, len = value & 0x7FF;
            if (len > kRam - from) len = kRam - from;
            nc_net_deliver(&ram[from], len);
            break;
        }
        case 6:
            if (passes++ < kMaxPasses) nc_dev_nvnet_rx_pass();
            break;
        case 7: g_clock_ns += (uint64_t)value * 1000; break;
        default: memcpy(&ram[(place * 4u) % kRam], &value, 4); break;
        }
    }
    nc_dev_nvnet_rx_pass();
    state_round_trip("nic", nc_nic_state_save, nc_nic_state_load, 1, false);   // a load renegotiates the link
    nc_dev_nvnet_setup(nullptr);
    nc_mmio_reset();
    drain();
    return 0;
}
