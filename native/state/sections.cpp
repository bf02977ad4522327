// The section table: every section this build knows, in save and load order. RAM and the address space
// come back before anything that points into them, the cache partitions before the open files on them,
// and the mods last. Rows without callbacks belong to units not in this build yet: a save leaves them
// out and a load passes over them.
#include "hw/xbox/hle/pb/pbd_state.h"
#include "native/core/vm.h"
#include "native/dev/aci.h"
#include "native/dev/apu/apu.h"
#include "native/dev/misc.h"
#include "native/dev/nv2a.h"
#include "native/dev/nvnet.h"
#include "native/dev/ohci.h"
#include "native/kernel/kstate.h"
#include "native/state/cache.h"
#include "native/state/container.h"
#include "native/state/ram.h"
#include "native/state/state.h"

// The mods' section through the attached console, which supplies its callbacks.
static bool mods_save(NcBuf *buf)
{
    const NcStateMachine *m = nc_state_machine();
    return !m || !m->mods_save || m->mods_save(buf);
}

static bool mods_load(NcRd *rd, uint32_t version)
{
    const NcStateMachine *m = nc_state_machine();
    return !m || !m->mods_load || m->mods_load(rd, version);
}

const NcStateSection k_sections[] = {
    {"RAM ", "RAM", 1, 1, nc_ram_state_save, nc_ram_state_load, false, nullptr, nullptr},
    {"VM  ", "VM", 1, 1, nc_vm_state_save, nc_vm_state_load, false, nullptr, nullptr},
    {"MM  ", "MM", 2, 1, nc_mm_state_save, nc_mm_state_load, false, nullptr, nullptr},
    {"PAGE", "PAGE", 1, 1, nc_page_state_save, nc_page_state_load, false, nullptr, nullptr},
    {"KERN", "KERN", 3, 1, nc_kern_state_save, nc_kern_state_load, false, nullptr, nullptr},
    {"THRD", "THRD", 5, 1, nc_thrd_state_save, nc_thrd_state_load, false, nullptr, nullptr},
    {"TIMR", "TIMR", 2, 1, nc_timr_state_save, nc_timr_state_load, false, nullptr, nullptr},
    {"CACH", "CACHE", 1, 1, nc_cache_state_save, nc_cache_state_load, true, nullptr, nc_cache_state_check},
    {"FILE", "FILE", 4, 1, nc_file_state_save, nc_file_state_load, false, nullptr, nc_file_state_check},
    {"NV2A", "NV2A", 1, 1, nc_nv2a_state_save, nc_nv2a_state_load, false, nullptr, nullptr},
    {"MISC", "MISC", 1, 1, nc_misc_state_save, nc_misc_state_load, false, nullptr, nullptr},
    {"PBD ", "PBD", HLE_PBD_STATE_VERSION, 1, nc_pbd_state_save, nc_pbd_state_load, false, nullptr, nullptr},
    {"APU ", "APU", 1, 1, nc_apu_state_save, nc_apu_state_load, false, nullptr, nullptr},
    {"ACI ", "ACI", 1, 1, nc_aci_state_save, nc_aci_state_load, false, nullptr, nullptr},
    {"USB ", "USB", 2, 1, nc_usb_state_save, nc_usb_state_load, false, nullptr, nullptr},
    {"NIC ", "NIC", 1, 1, nc_nic_state_save, nc_nic_state_load, true, nc_nic_state_absent, nullptr},
    {"MODS", "MODS", 1, 1, mods_save, mods_load, true, nullptr, nullptr},
};
const uint32_t k_nsections = sizeof k_sections / sizeof k_sections[0];
static_assert(sizeof k_sections / sizeof k_sections[0] == 17, "every section of the file format has a row");
