// The report gate: the game reads visibility reports (GET_REPORT) that are written late, by the decoder
// or once the GPU's count is known. The report scout registers every report address it finds in freshly
// pushed words with the number of flips pushed before it; the gate makes such a page inaccessible, and
// when the game touches it, the access first waits (at most 30 ms, guest time held) until the reports
// pushed before the most recent flip are written.
//
// Threads: registration on the guest-CPU thread (the scout), decoded marks on the decoder, written marks
// on the decoder and the render thread, the gate itself on the guest-CPU thread. One spin lock guards
// the record; when the guard lock of the no-access guards is needed too, it is taken first.
#pragma once

#include <cstdint>

#define HLE_RPT_PAGES 8           // report pages: a title keeps its reports in one or two
#define HLE_RPT_ENTRIES 256       // pending reports: several frames of a title's tests
#define HLE_RPT_WAIT_NS 30000000ull   // longest wait of one access
#define HLE_RPT_SLICE_MS 2        // wait slice: a lost wake-up costs at most this

typedef uint32_t (*HleRptScoutFn)();   // scans up to the current PUT; the flips pushed so far
typedef bool (*HleRptHeldFn)();        // the decoder cannot move until the game acts

struct HleRptStats {
    uint64_t waits, wait_ns, timeouts, held, overflows;
};

// A null scout switches the gate off: armed pages opened, the record and its statistics zeroed.
void hle_barrier_set_report_scout(HleRptScoutFn scout, HleRptHeldFn held);
void hle_barrier_report_pushed(uint32_t pa, uint32_t flips);
void hle_barrier_report_decoded(uint32_t pa);
void hle_barrier_report_written(uint32_t pa);
void hle_barrier_report_stats(uint64_t *waits, uint64_t *wait_ns, uint64_t *timeouts, uint64_t *held);
HleRptStats hle_barrier_report_all_stats();
uint32_t hle_barrier_report_pending(uint32_t pa);   // reports registered at exactly pa and not yet written

// The game touched pa: waits for the page's due reports and opens it unless a guard still covers it.
// False when pa is not on a report page.
bool hle_barrier_report_serve(uint32_t pa, bool write);
// Whether pa's page is a report page the gate keeps inaccessible.
bool hle_barrier_report_armed(uint32_t pa);
