#include "native/state/state.h"

#include "hw/xbox/hle/pb/pb_state.h"
#include "native/compat/compat.h"
#include "native/core/disc.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/thread.h"
#include "native/dev/ohci.h"
#include "native/kernel/eeprom.h"
#include "native/kernel/io_file.h"
#include "native/kernel/kernel.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/kernel_clock.h"
#include "native/kernel/kstate.h"
#include "native/state/cache.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

static const char *const k_tag = "Morvo-native-state";
static const char *const k_default_xbe = "\\Device\\CdRom0\\default.xbe";

#define STATE_CDROM "\\Device\\CdRom0"
#define STATE_CDROM_LEN 14
#define STATE_XBE_CRC_BYTES 4096u
#define STATE_VOLUME_SECTOR 0x10000u   // the XDVDFS volume descriptor, from the volume's start
#define STATE_SECTOR 2048u
#define STATE_TAKE_NS 15000000000ull   // the vCPU thread takes a request within this, or the save gives up
#define STATE_QUIESCE_NS 500000000ull  // device threads park within this for a save
#define STATE_LOAD_QUIESCE_NS 1000000000ull
#define STATE_DRAIN_NS 2000000000ull   // outstanding disc reads finish within this
#define STATE_DEBUG_POLL_US 100
#define STATE_DEBUG_SAVES 8             // saves one debug property can ask for
#define STATE_PARK_FLIP_NS 500000000ull   // the GPU decoder parks at a flip stall within this
#define STATE_PARK_NS 1000000000ull       // ... else where it is within this

// The save request between the application's save thread and the vCPU thread.
struct NcStateReq {
    pthread_mutex_t mutex;
    pthread_cond_t cond;        // monotonic; broadcast when the vCPU thread finishes
    uint8_t pending;
    uint8_t taken;
    uint8_t done;
    char path[NC_STATE_PATH_MAX];
    const char *result;
    char why[NC_STATE_MSG];
};

static std::atomic<const NcStateMachine *> g_machine;       // the running console; null until attached
static char g_path[NC_STATE_PATH_MAX];                       // state being saved or loaded
static char g_core_version[NC_CORE_VERSION_MAX] = "dev";
static NcStateReq g_req = {PTHREAD_MUTEX_INITIALIZER, {}, 0, 0, 0, {}, nullptr, {}};
static pthread_once_t g_req_once = PTHREAD_ONCE_INIT;

void nc_state_set_core_version(const char *text)
{
    nc_strlcpy(g_core_version, text ? text : "", sizeof g_core_version);
}

const char *nc_state_core_version()
{
    return g_core_version;
}

void nc_state_attach(const NcStateMachine *machine)
{
    g_machine.store(machine, std::memory_order_release);
}

const NcStateMachine *nc_state_machine()
{
    return g_machine.load(std::memory_order_acquire);
}

NcKernel *nc_state_kernel()
{
    const NcStateMachine *m = nc_state_machine();
    return m ? m->kernel : nullptr;
}

const char *nc_state_path()
{
    return g_path;
}

static void init_req()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_req.cond, &attr);
    pthread_condattr_destroy(&attr);
}

// ---- identity of the running game

void nc_state_identity(NcStateInfo *info)
{
    const NcStateMachine *m = nc_state_machine();
    if (!m)
        return;
    info->title_id = m->title_id;
    nc_strlcpy(info->xbe_path, m->kernel->boot_path[0] ? m->kernel->boot_path : k_default_xbe,
               sizeof info->xbe_path);
    NcDisc *disc = m->disc;
    NcDiscFile entry = *m->xbe_file;
    if (disc->fd >= 0) {
        const char *rest = strncasecmp(info->xbe_path, STATE_CDROM, STATE_CDROM_LEN) == 0
                               ? info->xbe_path + STATE_CDROM_LEN
                               : info->xbe_path;
        NcDiscFile found;
        if (nc_disc_find_orig(disc, rest, &found))
            entry = found;
    }
    static uint8_t head[STATE_XBE_CRC_BYTES];
    uint32_t n = entry.size < STATE_XBE_CRC_BYTES ? entry.size : STATE_XBE_CRC_BYTES;
    bool read = false;
    if (m->xbe_fd >= 0)
        read = m->xbe_read(m->xbe_fd, 0, head, n);
    else if (disc->fd >= 0)
        read = nc_disc_read_orig(disc, &entry, 0, head, n) || nc_disc_read(disc, &entry, 0, head, n);
    info->xbe_crc = read ? (uint32_t)crc32_z(crc32_z(0, Z_NULL, 0), head, n) : 0;
    info->xbe_size = entry.size;
    if (disc->fd >= 0) {
        struct stat st;
        info->disc_size = fstat(disc->fd, &st) == 0 ? (uint64_t)st.st_size : 0;
        uint8_t sector[STATE_SECTOR];
        if (nc_pread(disc->fd, sector, sizeof sector, disc->volume_offset + STATE_VOLUME_SECTOR) ==
            (ssize_t)sizeof sector)
            info->disc_crc = (uint32_t)crc32_z(crc32_z(0, Z_NULL, 0), sector, sizeof sector);
    }
    info->ram_size = m->kernel->vm->ram_size;
}

static const char *identity_check(const NcStateInfo *state, const NcStateInfo *running)
{
    static char msg[NC_STATE_MSG];
    if (state->title_id != running->title_id ||
        memcmp(&state->xbe_crc, &running->xbe_crc,
               offsetof(NcStateInfo, disc_size) - offsetof(NcStateInfo, xbe_crc)) != 0) {
        snprintf(msg, sizeof msg, "the state is of another game (%08x, this is %08x)", state->title_id,
                 running->title_id);
        return msg;
    }
    if (state->disc_size != running->disc_size || state->disc_crc != running->disc_crc)
        return "the state was made with another copy of this game's disc";
    if (state->ram_size != running->ram_size)
        return "the state's console has another memory size";
    return nullptr;
}

// ---- saving

// The application side of a save. held: the machine was paused where the guest should be saved (a
// debug mark) and stays paused throughout; the caller resumes it.
static const char *save(const char *path, bool held)
{
    if (!nc_state_machine())
        return "no game is running";
    if (!hle_pb_active())
        return "savestates need push-buffer mode";
    pthread_once(&g_req_once, init_req);
    uint64_t t0 = nc_mono_ns();
    bool was_paused = nc_paused();
    if (was_paused && !held)
        nc_pause_set(false);
    // The GPU decoder parks first (at a flip stall, else where it is) with every render target written
    // back; a decoder that stays in a walk would change what the save reads.
    bool parked = hle_pb_park(true, STATE_PARK_FLIP_NS);
    if (!parked) {
        nc_log(k_tag, "no flip within 500 ms: the decoder stops where it is");
        parked = hle_pb_park(false, STATE_PARK_NS);
    }
    if (!parked) {
        hle_pb_unpark();
        nc_pause_set(was_paused);
        nc_log(k_tag, "save: the GPU did not stop");
        return "the GPU did not stop";
    }

    pthread_mutex_lock(&g_req.mutex);
    nc_strlcpy(g_req.path, path, sizeof g_req.path);
    g_req.pending = 1;
    g_req.taken = 0;
    g_req.done = 0;
    g_req.result = nullptr;
    nc_pause_set(true);
    nc_pause_kick();
    pthread_cond_broadcast(&g_req.cond);   // a vCPU thread held at the debug save's call may go on
    uint64_t deadline = nc_mono_ns() + STATE_TAKE_NS;
    struct timespec ts = {(time_t)(deadline / 1000000000ull), (long)(deadline % 1000000000ull)};
    const char *result = nullptr;
    while (!g_req.done) {
        if (g_req.taken) {
            pthread_cond_wait(&g_req.cond, &g_req.mutex);
        } else if (pthread_cond_timedwait(&g_req.cond, &g_req.mutex, &ts) == ETIMEDOUT && !g_req.taken &&
                   !g_req.done) {
            result = "the game did not stop";
            break;
        }
    }
    if (g_req.done)
        result = g_req.result;
    g_req.pending = 0;
    pthread_mutex_unlock(&g_req.mutex);

    hle_pb_unpark();
    nc_pause_set(was_paused);
    nc_log(k_tag, "save: %s in %.0f ms", result ? result : "saved", (nc_mono_ns() - t0) / 1e6);
    return result;
}

const char *nc_state_save(const char *path)
{
    return save(path, false);
}

void nc_state_cpu_work(NcKernel *kernel, NcFrame *frame, int reason)
{
    pthread_once(&g_req_once, init_req);
    pthread_mutex_lock(&g_req.mutex);
    g_req.taken = g_req.pending;
    g_req.pending = 0;
    bool work = g_req.taken;
    pthread_mutex_unlock(&g_req.mutex);
    if (!work)
        return;

    uint64_t t0 = nc_mono_ns(), t1 = t0, t2 = t0;
    const char *result = nullptr;
    const char *busy = nullptr;
    struct stat st;
    bool written = false;
    if (!nc_pause_quiesce(STATE_QUIESCE_NS, &busy)) {
        snprintf(g_req.why, sizeof g_req.why, "the %s device did not stop", busy ? busy : "?");
        result = g_req.why;
    } else if ((result = nc_io_state_drain(kernel, STATE_DRAIN_NS)) == nullptr) {
        // The USB controller runs the frames it left for later now, while RAM is still to be read: their
        // writes to guest memory belong to the state as much as its registers do.
        nc_dev_ohci_sync();
        nc_kstate_capture_frame(kernel, frame, reason == 1);
        NcStateInfo info = {};
        nc_state_identity(&info);
        uint64_t boot_ns, offset;
        nc_ke_state(&boot_ns, &offset, &info.guest_ns);
        info.saved_at = (int64_t)time(nullptr);
        info.point = (uint8_t)(reason + 1);
        nc_strlcpy(info.core_version, g_core_version, sizeof info.core_version);
        nc_strlcpy(info.origin, "unknown", sizeof info.origin);
        t1 = nc_mono_ns();
        nc_strlcpy(g_path, g_req.path, sizeof g_path);
        result = nc_state_write(g_path, &info, k_sections, k_nsections);
        written = !result;
        if (written)
            nc_cache_gc(g_path);
    }
    t2 = nc_mono_ns();
    double mib = written && stat(g_req.path, &st) == 0 ? st.st_size / 1048576.0 : 0.0;
    nc_log(k_tag, "save %s: %s (devices and I/O %.0f ms, written in %.0f ms, %.1f MiB, %s)", g_req.path,
           result ? result : "done", (t1 - t0) / 1e6, (t2 - t1) / 1e6, mib,
           reason == 1 ? "every thread waiting" : "at a kernel entry");

    pthread_mutex_lock(&g_req.mutex);
    g_req.result = result;
    g_req.taken = 0;
    g_req.done = 1;
    pthread_cond_broadcast(&g_req.cond);
    pthread_mutex_unlock(&g_req.mutex);
}

// ---- loading

const char *nc_state_load(const char *path)
{
    uint64_t t0 = nc_mono_ns();
    NcStateInfo running = {}, state = {};
    nc_state_identity(&running);
    if (!nc_state_read_info(path, &state))
        return "not a state this core can read";
    if (const char *why = identity_check(&state, &running))
        return why;
    nc_strlcpy(g_path, path, sizeof g_path);
    nc_pause_set(true);
    const char *busy = nullptr;
    if (!nc_pause_quiesce(STATE_LOAD_QUIESCE_NS, &busy))
        nc_log(k_tag, "load: the %s device did not stop", busy ? busy : "?");
    const char *result = nc_state_read(path, &state, k_sections, k_nsections);
    const NcStateMachine *m = nc_state_machine();
    if (!result && m) {
        // The GPU side drops whatever it held of guest memory.
        if (nc_vm_dma.set_dirty)
            nc_vm_dma.set_dirty(0, m->kernel->vm->ram_size);
        // The decoder goes on from the restored GET: the guest may only wait for it, pushing nothing.
        hle_pb_kick();
        nc_kernel_clock_arm(m->kernel);
        nc_kernel_set_hd_key(m->kernel);
    }
    nc_pause_set(false);
    nc_log(k_tag, "load %s: %s in %.0f ms (made by %s %s, guest time %.1f s)", path, result ? result : "done",
           (nc_mono_ns() - t0) / 1e6, state.core_version, state.origin, state.guest_ns / 1e9);
    return result;
}

const char *nc_state_compat(const char *path)
{
    NcStateInfo state = {};
    if (!nc_state_read_info(path, &state))
        return "not a state this core can read";
    if (nc_state_machine()) {
        NcStateInfo running = {};
        nc_state_identity(&running);
        if (state.disc_size != running.disc_size || state.disc_crc != running.disc_crc)
            return "the state was made with another game's disc (or another copy of it)";
        if (state.ram_size != running.ram_size)
            return "the state's console has another memory size";
    }
    return nc_state_machine() ? nc_state_check(path, &state, k_sections, k_nsections)
                           : nc_state_verify(path, &state, k_sections, k_nsections);
}

// ---- the debug trigger

// One save the debug property asks for.
struct NcStateDebugSave {
    char path[NC_STATE_PATH_MAX];
    uint64_t calls;   // after how many kernel calls of the guest ("#N")
};

static NcStateDebugSave g_debug[STATE_DEBUG_SAVES];
static uint32_t g_ndebug;
static uint64_t g_debug_ms;   // each save waits this long after its mark ("@MS")

static void *debug_save(void *)
{
    NcKernel *k = nc_state_kernel();
    // Without a delay the kernel pauses the machine at each mark itself (armed before the guest runs, and
    // the next one before it runs on), so the state is taken right after that call however slow the
    // host; with one, the guest runs on for it first.
    bool exact = !g_debug_ms;
    for (uint32_t i = 0; i < g_ndebug && k; i++) {
        const NcStateDebugSave *d = &g_debug[i];
        // The count is read without a lock: a hint that only has to pass the mark once.
        while (__atomic_load_n(&k->calls, __ATOMIC_ACQUIRE) < d->calls && !k->stop_requested)
            nc_usleep(STATE_DEBUG_POLL_US);
        // The kernel clears the mark when it paused there; a mark already passed is still set.
        bool held = exact && d->calls && __atomic_exchange_n(&k->pause_at_call, 0, __ATOMIC_ACQ_REL) == 0;
        const char *why = nullptr;
        if (!k->stop_requested) {
            nc_usleep(g_debug_ms * 1000);
            why = save(d->path, held);
            nc_log(k_tag, "debug save %s: %s", d->path, why ? why : "done");
        }
        if (exact && i + 1 < g_ndebug)
            __atomic_store_n(&k->pause_at_call, g_debug[i + 1].calls, __ATOMIC_RELEASE);
        if (held)
            nc_pause_set(false);
        if (k->stop_requested)
            break;
    }
    return nullptr;
}


void nc_state_debug_start()
{
    char value[NC_PROP_VALUE_MAX];
    if (hle_prop_get("debug.morvo.savestate", value) <= 0)
        return;
    char *at = strrchr(value, '@'), *mark = strrchr(value, '#');
    g_debug_ms = at ? strtoull(at + 1, nullptr, 10) : 0;
    if (at)
        *at = 0;
    if (mark)
        *mark = 0;
    // "#N1,N2,...": one save per mark, a '*' in the path standing for the mark.
    char *star = strchr(value, '*');
    g_ndebug = 0;
    for (const char *n = mark ? mark + 1 : ""; g_ndebug < STATE_DEBUG_SAVES;) {
        char *end;
        uint64_t calls = strtoull(n, &end, 10);
        NcStateDebugSave *d = &g_debug[g_ndebug++];
        d->calls = calls;
        if (star)
            snprintf(d->path, sizeof d->path, "%.*s%llu%s", (int)(star - value), value, (unsigned long long)calls,
                     star + 1);
        else
            nc_strlcpy(d->path, value, sizeof d->path);
        if (*end != ',')
            break;
        n = end + 1;
    }
    NcKernel *k = nc_state_kernel();
    if (k && g_ndebug && !g_debug_ms)
        __atomic_store_n(&k->pause_at_call, g_debug[0].calls, __ATOMIC_RELEASE);
    if (value[0])
        nc_thread_start(nullptr, "state-debug", debug_save, nullptr, 0, NC_THREAD_DETACHED);
}
