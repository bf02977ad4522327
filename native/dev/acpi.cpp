#include "native/dev/acpi.h"

#include "native/core/ports.h"
#include "native/kernel/ke_time.h"

// 3,375,000 / 10^9 reduced: ticks = ns x 27 / 8000.
#define TICK_NUM 27u
#define TICK_DEN 8000u
static_assert(NC_KE_PERF_HZ * TICK_DEN == 1000000000ull * TICK_NUM, "the timer runs at the performance counter's rate");

static struct {
    uint64_t (*vblanks)();   // vertical-blank count; null = none yet
} g_acpi;

uint32_t nc_dev_acpi_timer(uint64_t guest_ns)
{
    // Split at the divisor so the product never overflows, with no 128-bit division on this hot path.
    return (uint32_t)(guest_ns / TICK_DEN * TICK_NUM + guest_ns % TICK_DEN * TICK_NUM / TICK_DEN);
}

// Any access size reads the counter; the port table keeps the low size bytes.
static uint32_t timer_in(void *, uint16_t, uint32_t)
{
    return nc_dev_acpi_timer(nc_ke_now_ns());
}

static uint32_t vblank_in(void *, uint16_t, uint32_t)
{
    uint64_t n = g_acpi.vblanks ? g_acpi.vblanks() : 0;
    return ~(uint32_t)NC_ACPI_VBLANK_BIT | (uint32_t)(n & 1) * NC_ACPI_VBLANK_BIT;
}

void nc_dev_acpi_init(uint64_t (*vblanks)())
{
    g_acpi = {vblanks};
    static const NcPortDevice k_rows[] = {
        {"acpi-timer", NC_ACPI_TIMER_PORT, 1, timer_in, nullptr, nullptr},
        {"vblank", NC_ACPI_VBLANK_PORT, 1, vblank_in, nullptr, nullptr},
    };
    for (const NcPortDevice &row : k_rows)
        nc_port_register(&row);
}
