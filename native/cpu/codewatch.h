// The translator's watch on guest memory that holds translated code. A RAM page becomes watched when code
// on it is first translated: its views turn read-only, and the first write to it, by the guest (a host
// fault) or by the host (nc_vm_host_store, nc_vm_host_wrote), discards every translation made from it and
// opens it again; the next execution translates the new bytes. A page whose watch is ended by writes
// again and again (code and data sharing a page) is no longer watched after NC_CODEWATCH_DISCARDS of
// them: its instructions are translated in checked form, each comparing its guest bytes with the bytes
// it was translated from before it runs, so data writes cost nothing and changed code is translated again.
//
// Threads: the vcpu thread, except a guest write fault on another thread, which only opens the page and
// leaves the discard to the vcpu thread's next lookup (asked for by an interrupt request).
#pragma once

#include <cstdint>

struct NcVm;

#define NC_CODEWATCH_DISCARDS 4   // discards by writes before a page's code checks itself instead

// Serves vm from now on; null switches the watch off. Installs the fault step and the host-write hook.
void nc_codewatch_init(NcVm *vm);
// Write faults on watched pages, discards that ended a watch, and pages translated in checked form since
// start.
struct NcCodewatchStats {
    uint64_t faults;
    uint64_t discards;
    uint64_t checked_pages;
};
NcCodewatchStats nc_codewatch_stats();
