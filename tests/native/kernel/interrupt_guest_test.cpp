// An interrupt routine of a guest program, run in this process: the console runs on a thread of its own,
// and a test device behind I/O port 0xE0 raises and lowers line 10 through the interrupt-line layer as
// the program writes the port. The program's debug lines are read from standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/machine/core.h"
#include "native/core/ports.h"
#include "native/kernel/kernel.h"
#include "tests/support/debug_lines.h"
#include "tests/support/stderr_capture.h"

#define DEVICE_PORT 0xE0
#define DEVICE_LINE 10   // no device of the console uses it: the audio unit owns line 5

static NcCore g_core;

static void device_out(void *, uint16_t, uint32_t, uint32_t value)
{
    nc_irq_set(DEVICE_LINE, (value & 0xFF) != 0);
}

static void *run_core(void *arg)
{
    nc_fault_thread_init();
    if (nc_core_boot(&g_core, *(int *)arg)) {
        NcPortDevice device = {"test-irq", DEVICE_PORT, 1, nullptr, device_out, nullptr};
        nc_port_reset();
        nc_port_register(&device);
        nc_core_run(&g_core);
    }
    return nullptr;
}

TEST(GuestInterrupt, RoutineRunsAtItsIrqlWhenItsLineRisesAndItsDpcFollows)
{
    int fd = nc_open(OMBRIX_GUEST_ISR_ISO, O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nc_core_fault_install(&g_core.vm));
    nc_irq_init();

    int rc = -1;
    std::string err = capture_stderr([&] {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 16u << 20);
        pthread_t thread;
        rc = pthread_create(&thread, &attr, run_core, &fd);
        if (rc == 0)
            pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
    });
    ASSERT_EQ(rc, 0);

    EXPECT_EQ(guest_debug_lines(err), (std::vector<std::string>{
                                        "isr: vector 58, irql 16",
                                        "isr: connect 1, again 0",
                                        "isr: at irql 23 0 runs; lowered: 1 run at irql 16, context 7",
                                        "isr: dpc 1 run at irql 2, argument 7",
                                        "isr: at irql 0 2 runs, dpc 2",
                                        "isr: synchronized 1 at irql 16, back at 0",
                                        "isr: disconnect 1, again 0",
                                        "isr: disconnected 2 runs",
                                        "guest: main returned 0",
                                    }))
        << err;
    EXPECT_NE(err.find("ke: interrupt connected: level 10, irql 16, routine "), std::string::npos) << err;
}
