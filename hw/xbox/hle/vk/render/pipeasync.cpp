// Asynchronous pipeline builds, pipeline records and prebuild.
#include "hw/xbox/hle/vk/render/pipeasync.h"

#include "hw/xbox/hle/util/base_path.h"
#include "hw/xbox/hle/util/thread.h"
#include "native/compat/compat.h"
#include "native/compat/glib.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

// Builds pipelines away from the render thread and remembers them on disk so that a later start
// can build them ahead of the game. hle_pipe_queue copies a request into a ring, a worker passes
// it to the builder, and hle_pipe_take hands back the result and records the successful ones.
// Records gather in a memory buffer that hle_pipe_flush appends to the file. At start the order is
// hle_pipe_init, then hle_pipe_title, which loads and compacts that file, then hle_pipe_prebuild,
// which builds from the loaded items. Everything shares g_pa, and an empty path there switches
// recording and prebuild off.
static const char *const k_tag = "Morvo-hle-pipe";

// First byte of each record. The fields follow without padding: a program has an 8-byte hash, a
// 4-byte count and 16 bytes per token; a pipeline has the key hash, a 4-byte stamp, the program
// hash and key_bytes of key; a touch has the key hash and a stamp. The put functions and parse
// must change together.
#define REC_PROGRAM 1u
#define REC_PIPELINE 2u
#define REC_TOUCH 3u
#define REC_PATH 512u

// A job owns its key and tokens. It has one holder at a time: the ring, then a worker, then the
// done list, then hle_pipe_take, which frees it. That is why a worker may fill in pipeline and
// status without the lock.
struct HlePipeJob {
    uint64_t key_hash, program_hash;
    uint8_t *key;
    uint32_t *tokens;
    uint32_t token_count;
    VkPipeline pipeline;
    uint32_t status;
};

struct HlePipeProgram {
    uint64_t hash;
    uint32_t count;
    // Four 32-bit words per token, so the array holds 4 * count words.
    uint32_t *tokens;
};

// A pipeline loaded from the record file. Only key_hash, program_hash, stamp and key come from
// disk; pipeline and status are filled in by the prebuild.
struct HlePipeItem {
    uint64_t key_hash, program_hash;
    uint32_t stamp;
    uint8_t *key;
    VkPipeline pipeline;
    uint32_t status;
};

struct HlePipeState {
    // Options.
    uint8_t app_async = 1, app_prebuild = 1;
    uint8_t async, prebuild, nocache;
    uint32_t key_bytes;
    HlePipeBuilder builder;
    char variant[16];
    // Job queue: under the lock, except the two counters.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    uint8_t cond_ready, workers_started;
    HlePipeJob *ring[HLE_PIPE_RING];
    // The waiting jobs occupy `waiting` slots from head on, wrapping at the end of the ring.
    uint32_t head, waiting;
    HlePipeJob **done;
    uint32_t done_count, done_cap;
    // inflight counts jobs from queueing until they are taken, so it includes finished ones;
    // finished counts just those in the done list.
    std::atomic<uint32_t> inflight, finished;
    // Records (render thread, or the back-end start before it).
    char path[REC_PATH];                  // "" when there is no record file
    uint8_t *pending;
    size_t pending_len, pending_cap;
    HlePipeProgram *programs;
    uint32_t program_count, program_cap;
    uint8_t title_done;
    // Prebuild.
    HlePipeItem *items;
    uint32_t item_count;
    // pb_next is the next item index to claim, pb_finished the number of builds ended, whether
    // they succeeded or not.
    std::atomic<uint32_t> pb_total, pb_next, pb_finished;
    uint64_t prebuilt;
};

static HlePipeState g_pa;

// --- Options

// 1 on, 0 off, -1 not given.
static int switch_value(const char *e, const char *prop)
{
    // A non-empty environment value decides alone. It is read as a number, so "0x10" is on, while
    // "0" and text such as "yes" are off.
    if (e && e[0])
        return strtol(e, nullptr, 0) != 0;
    char v[NC_PROP_VALUE_MAX];
    if (hle_prop_get(prop, v) > 0 && (v[0] == '0' || v[0] == '1'))
        return v[0] == '1';
    return -1;
}

// Must come before hle_pipe_init, which copies these defaults into the values in force.
void hle_pipe_set_options(bool async, bool prebuild)
{
    g_pa.app_async = async;
    g_pa.app_prebuild = prebuild;
}

void hle_pipe_init(uint32_t key_bytes, HlePipeBuilder builder, const char *variant)
{
    g_pa.key_bytes = key_bytes;
    g_pa.builder = builder;
    // Becomes part of the record file's name, so each variant keeps its own records. At most 15
    // characters fit.
    snprintf(g_pa.variant, sizeof g_pa.variant, "%s", variant ? variant : "");
    int a = switch_value(nc_settings()->morvo_hle_asyncpipe, "debug.morvo.asyncpipe");
    int p = switch_value(nc_settings()->morvo_hle_prebuild, "debug.morvo.prebuild");
    const char *e = nc_settings()->morvo_hle_nocache;
    char v[NC_PROP_VALUE_MAX];
    // Unlike the two switches above, just the exact text "1" turns this on. A non-empty
    // environment value such as "2" means off, and the property is then not read.
    g_pa.nocache = e && e[0] ? strcmp(e, "1") == 0 : hle_prop_get("debug.morvo.nocache", v) > 0 && !strcmp(v, "1");
    g_pa.async = a < 0 ? g_pa.app_async : (uint8_t)a;
    g_pa.prebuild = p < 0 ? g_pa.app_prebuild : (uint8_t)p;
    hle_log(k_tag, "pipelines: asynchronous %s%s, prebuild %s%s%s", g_pa.async ? "on" : "off",
            a < 0 ? "" : " (debug)", g_pa.prebuild ? "on" : "off", p < 0 ? "" : " (debug)",
            g_pa.nocache ? ", no disk caches (debug)" : "");
}

bool hle_pipe_async()
{
    return g_pa.async;
}

bool hle_pipe_nocache()
{
    return g_pa.nocache;
}

// --- Jobs

static void job_free(HlePipeJob *j)
{
    free(j->key);
    free(j->tokens);
    free(j);
}

// Runs for the life of the process. The lock is held to pop a job and again to post the result,
// but not during the build, so the render thread can queue and take while a pipeline compiles.
static void *worker(void *)
{
    // Below-normal priority: the render thread's own work comes first.
    (void)setpriority(PRIO_PROCESS, (id_t)gettid(), 5);
    for (;;) {
        pthread_mutex_lock(&g_pa.lock);
        // Tested in a loop because a wait may wake without a signal, or another worker may have
        // taken the job first.
        while (!g_pa.waiting)
            pthread_cond_wait(&g_pa.cond, &g_pa.lock);
        HlePipeJob *j = g_pa.ring[g_pa.head];
        g_pa.head = (g_pa.head + 1) % HLE_PIPE_RING;
        g_pa.waiting--;
        pthread_mutex_unlock(&g_pa.lock);
        j->status = (uint32_t)g_pa.builder(j->key, j->tokens, j->token_count, false, &j->pipeline);
        pthread_mutex_lock(&g_pa.lock);
        if (g_pa.done_count == g_pa.done_cap) {
            uint32_t cap = g_pa.done_cap ? g_pa.done_cap * 2 : 64;
            HlePipeJob **d = (HlePipeJob **)realloc(g_pa.done, cap * sizeof *d);
            if (!d)
                abort();   // a finished pipeline cannot be dropped without leaking its draws forever
            g_pa.done = d;
            g_pa.done_cap = cap;
        }
        g_pa.done[g_pa.done_count++] = j;
        // Raised under the lock together with done_count, so the two agree whenever the lock is
        // free.
        g_pa.finished.fetch_add(1, std::memory_order_release);
        pthread_mutex_unlock(&g_pa.lock);
    }
    return nullptr;
}

// Copies the key and tokens, so the caller may reuse its memory after the return. False also comes
// back when a thread or memory cannot be had; no job is queued then.
bool hle_pipe_queue(uint64_t key_hash, const uint8_t *key, uint64_t program_hash, const uint32_t *tokens,
                    uint32_t token_count)
{
    if (!g_pa.workers_started) {
        // The condition must exist before a worker can wait on it. Its own flag keeps a later call
        // from initialising it twice if thread creation fails.
        if (!g_pa.cond_ready) {
            hle_cond_init(&g_pa.cond);
            g_pa.cond_ready = 1;
        }
        for (uint32_t i = 0; i < HLE_PIPE_WORKERS; i++) {
            pthread_t t;
            if (hle_thread_create(&t, "hle.pipe", worker, nullptr, 1))
                return false;
        }
        g_pa.workers_started = 1;
    }
    HlePipeJob *j = (HlePipeJob *)calloc(1, sizeof *j);
    if (!j)
        return false;
    j->key_hash = key_hash;
    j->program_hash = program_hash;
    j->key = (uint8_t *)malloc(g_pa.key_bytes);
    // With null tokens the count is forced to zero, so the builder does not see a count without
    // data.
    j->token_count = tokens ? token_count : 0;
    j->tokens = j->token_count ? (uint32_t *)malloc(16ull * j->token_count) : nullptr;
    if (!j->key || (j->token_count && !j->tokens)) {
        job_free(j);
        return false;
    }
    memcpy(j->key, key, g_pa.key_bytes);
    if (j->token_count)
        memcpy(j->tokens, tokens, 16ull * j->token_count);
    pthread_mutex_lock(&g_pa.lock);
    if (g_pa.waiting >= HLE_PIPE_RING) {
        pthread_mutex_unlock(&g_pa.lock);
        job_free(j);
        return false;
    }
    // The first free slot lies just past the waiting jobs: with head 1022 and 3 waiting, slots
    // 1022, 1023 and 0 are in use and the job goes to 1025 % 1024 = 1.
    g_pa.ring[(g_pa.head + g_pa.waiting) % HLE_PIPE_RING] = j;
    g_pa.waiting++;
    g_pa.inflight.fetch_add(1, std::memory_order_relaxed);
    pthread_cond_signal(&g_pa.cond);
    pthread_mutex_unlock(&g_pa.lock);
    return true;
}

bool hle_pipe_take(uint64_t *key_hash, VkPipeline *pipeline, uint32_t *status)
{
    // Lets the render thread poll without touching the lock while nothing has finished. The done
    // list itself is still checked under the lock.
    if (!g_pa.finished.load(std::memory_order_acquire))
        return false;
    pthread_mutex_lock(&g_pa.lock);
    // Taken from the end, so results come back newest first and not in the order they were queued.
    HlePipeJob *j = g_pa.done_count ? g_pa.done[--g_pa.done_count] : nullptr;
    if (j) {
        g_pa.finished.fetch_sub(1, std::memory_order_relaxed);
        g_pa.inflight.fetch_sub(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&g_pa.lock);
    if (!j)
        return false;
    *key_hash = j->key_hash;
    *pipeline = j->pipeline;
    *status = j->status;
    // Recorded before job_free because the record is copied from the job's key and tokens. Failed
    // jobs are reported to the caller but not recorded.
    if (j->status == 0)
        hle_pipe_record(j->key_hash, j->key, j->program_hash, j->tokens, j->token_count);
    job_free(j);
    return true;
}

uint32_t hle_pipe_inflight()
{
    return g_pa.inflight.load(std::memory_order_relaxed);
}

// --- Records

static bool pending_put(const void *p, size_t n)
{
    if (g_pa.pending_len + n > g_pa.pending_cap) {
        size_t cap = g_pa.pending_cap ? g_pa.pending_cap : 4096;
        while (cap < g_pa.pending_len + n)
            cap *= 2;
        uint8_t *b = (uint8_t *)realloc(g_pa.pending, cap);
        if (!b)
            return false;
        g_pa.pending = b;
        g_pa.pending_cap = cap;
    }
    memcpy(g_pa.pending + g_pa.pending_len, p, n);
    g_pa.pending_len += n;
    return true;
}

static void put_program(uint64_t hash, uint32_t count, const uint32_t *tokens)
{
    uint8_t tag = REC_PROGRAM;
    pending_put(&tag, 1);
    pending_put(&hash, 8);
    pending_put(&count, 4);
    pending_put(tokens, 16ull * count);
}

static void put_pipeline(uint64_t key_hash, uint32_t stamp, uint64_t program_hash, const uint8_t *key)
{
    uint8_t tag = REC_PIPELINE;
    pending_put(&tag, 1);
    pending_put(&key_hash, 8);
    pending_put(&stamp, 4);
    pending_put(&program_hash, 8);
    pending_put(key, g_pa.key_bytes);
}

// The pointer lies inside the programs array, so a later program_add may move the array and leave
// it dangling.
static HlePipeProgram *program_find(uint64_t hash)
{
    for (uint32_t i = 0; i < g_pa.program_count; i++)
        if (g_pa.programs[i].hash == hash)
            return &g_pa.programs[i];
    return nullptr;
}

// Does not look for duplicates; callers ask program_find first. The tokens are copied, and the
// copy is owned by the table.
static bool program_add(uint64_t hash, uint32_t count, const void *tokens)
{
    if (g_pa.program_count == g_pa.program_cap) {
        uint32_t cap = g_pa.program_cap ? g_pa.program_cap * 2 : 64;
        HlePipeProgram *p = (HlePipeProgram *)realloc(g_pa.programs, cap * sizeof *p);
        if (!p)
            return false;
        g_pa.programs = p;
        g_pa.program_cap = cap;
    }
    // The extra 16 bytes keep the size above zero for an empty program, since malloc(0) may return
    // null and would look like a failure.
    uint32_t *copy = (uint32_t *)malloc(16ull * count + 16);
    if (!copy)
        return false;
    memcpy(copy, tokens, 16ull * count);
    g_pa.programs[g_pa.program_count++] = {hash, count, copy};
    return true;
}

void hle_pipe_record(uint64_t key_hash, const uint8_t *key, uint64_t program_hash, const uint32_t *tokens,
                     uint32_t token_count)
{
    if (!g_pa.path[0])
        return;
    // A program is written once, when its hash is first seen; later pipelines that share it add
    // just their own record. The token limit matches the one in parse, which stops reading at a
    // longer program.
    if (program_hash && tokens && token_count <= HLE_PIPE_REC_TOKENS && !program_find(program_hash) &&
        program_add(program_hash, token_count, tokens))
        put_program(program_hash, token_count, tokens);
    put_pipeline(key_hash, (uint32_t)time(nullptr), program_hash, key);
}

// Notes a use of a recorded pipeline without repeating its key: 13 bytes. At the next load the
// stamp moves the pipeline towards the front of the newest-first order.
void hle_pipe_touch(uint64_t key_hash)
{
    if (!g_pa.path[0])
        return;
    uint8_t tag = REC_TOUCH;
    uint32_t stamp = (uint32_t)time(nullptr);
    pending_put(&tag, 1);
    pending_put(&key_hash, 8);
    pending_put(&stamp, 4);
}

void hle_pipe_flush()
{
    if (!g_pa.path[0] || !g_pa.pending_len)
        return;
    int fd = nc_open(g_pa.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
    if (fd >= 0) {
        size_t off = 0;
        // write may accept just part of the buffer, so the loop goes on from where it stopped.
        while (off < g_pa.pending_len) {
            ssize_t w = write(fd, g_pa.pending + off, g_pa.pending_len - off);
            if (w <= 0)
                break;
            off += (size_t)w;
        }
        nc_close(fd);
    }
    // Emptied even when the file could not be opened or written; those records are not tried
    // again.
    g_pa.pending_len = 0;
}

// Groups equal keys with the newest stamp last, which is the one the merge in hle_pipe_title
// keeps. The hash order also serves its binary search.
static int by_hash_stamp(const void *a, const void *b)
{
    const HlePipeItem *x = (const HlePipeItem *)a, *y = (const HlePipeItem *)b;
    if (x->key_hash != y->key_hash)
        return x->key_hash < y->key_hash ? -1 : 1;
    return x->stamp < y->stamp ? -1 : x->stamp > y->stamp;
}

static int newest_first(const void *a, const void *b)
{
    const HlePipeItem *x = (const HlePipeItem *)a, *y = (const HlePipeItem *)b;
    return x->stamp > y->stamp ? -1 : x->stamp < y->stamp;
}

// On success the array takes over the item's key; on false the caller still owns it.
static bool item_add(uint32_t *cap, const HlePipeItem &it)
{
    if (g_pa.item_count == *cap) {
        uint32_t c = *cap ? *cap * 2 : 64;
        HlePipeItem *p = (HlePipeItem *)realloc(g_pa.items, c * sizeof *p);
        if (!p)
            return false;
        g_pa.items = p;
        *cap = c;
    }
    g_pa.items[g_pa.item_count++] = it;
    return true;
}

// Reads the records of a file with the run's header; what comes before a damaged record is kept.
static void parse(const uint8_t *d, size_t len, uint64_t **touch, uint32_t *touch_count)
{
    // The item capacity starts at zero here, so the item array must be empty on entry.
    // hle_pipe_title ensures that by loading once until a reset.
    uint32_t item_cap = 0, touch_cap = 0;
    // Skips the three-word header, which the caller has checked.
    size_t at = 12;
    const size_t kb = g_pa.key_bytes;
    while (at < len) {
        uint8_t tag = d[at];
        if (tag == REC_TOUCH) {
            // The loop keeps at below len, so the subtraction cannot wrap. Each kind of record
            // tests its full size before it reads a field.
            if (len - at < 13)
                break;
            if (*touch_count == touch_cap) {
                // Two 64-bit words per touch, the key hash and the widened stamp, hence 16 bytes
                // an entry.
                touch_cap = touch_cap ? touch_cap * 2 : 64;
                uint64_t *t = (uint64_t *)realloc(*touch, touch_cap * 16ull);
                if (!t)
                    break;
                *touch = t;
            }
            uint32_t stamp;
            memcpy(&(*touch)[2 * *touch_count], d + at + 1, 8);
            memcpy(&stamp, d + at + 9, 4);
            (*touch)[2 * *touch_count + 1] = stamp;
            (*touch_count)++;
            at += 13;
        } else if (tag == REC_PIPELINE) {
            if (len - at < 21 + kb)
                break;
            HlePipeItem it{};
            memcpy(&it.key_hash, d + at + 1, 8);
            memcpy(&it.stamp, d + at + 9, 4);
            memcpy(&it.program_hash, d + at + 13, 8);
            it.key = (uint8_t *)malloc(kb);
            if (!it.key)
                break;
            memcpy(it.key, d + at + 21, kb);
            if (!item_add(&item_cap, it)) {
                free(it.key);
                break;
            }
            at += 21 + kb;
        } else if (tag == REC_PROGRAM) {
            if (len - at < 13)
                break;
            uint64_t hash;
            uint32_t n;
            memcpy(&hash, d + at + 1, 8);
            memcpy(&n, d + at + 9, 4);
            // The count is bounded before it is used as a size. The subtraction of 13 is covered
            // by the check above.
            if (n > HLE_PIPE_REC_TOKENS || len - at - 13 < 16ull * n)
                break;
            // A repeated program is skipped, but its bytes are still stepped over.
            if (!program_find(hash) && !program_add(hash, n, d + at + 13))
                break;
            at += 13 + 16ull * n;
        } else {
            // An unknown tag gives no length, so the next record cannot be found.
            break;
        }
    }
}

// Loads the title's records, merges them to one item per key, sorts them newest first and rewrites
// the file in that form. Needs hle_pipe_init first, for key_bytes. Returning before the path is
// set leaves recording off for the run.
void hle_pipe_title(uint32_t title_id, uint32_t stamp)
{
    if (g_pa.nocache || g_pa.path[0] || !g_pa.key_bytes)
        return;
    char dir[REC_PATH];
    snprintf(dir, sizeof dir, "%shle_pipelines", hle_host_base_path());
    if (ncg::g_mkdir_with_parents(dir, 0755) != 0)
        return;
    // For example, title 0x12ab with stamp 0x34 and variant "-x" gives "000012ab-00000034-x.bin".
    snprintf(g_pa.path, sizeof g_pa.path, "%s/%08x-%08x%s.bin", dir, title_id, stamp, g_pa.variant);
    ncg::gchar *data = nullptr;
    ncg::gsize len = 0;
    bool read = false;
    uint64_t *touch = nullptr;
    uint32_t touch_count = 0;
    if (ncg::g_file_get_contents(g_pa.path, &data, &len, nullptr) && len >= 12) {
        uint32_t h[3];
        memcpy(h, data, 12);
        // A file with another key size is passed over whole, because the pipeline records could
        // not be split correctly.
        if (h[0] == HLE_PIPE_REC_MAGIC && h[1] == HLE_PIPE_REC_VERSION && h[2] == g_pa.key_bytes) {
            read = true;
            parse((const uint8_t *)data, len, &touch, &touch_count);
        }
    }
    ncg::g_free(data);
    // One item per key, the newest; touches raise its stamp.
    HlePipeItem *it = g_pa.items;
    if (g_pa.item_count)   // no record yet: no array either, which qsort may not be given
        qsort(it, g_pa.item_count, sizeof *it, by_hash_stamp);
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_pa.item_count; i++) {
        // Keeps the last of each run of equal keys. Key A with stamps 5 and 9, then key B with 7:
        // the first A is freed, A with 9 moves to slot 0 and B to slot 1.
        if (i + 1 < g_pa.item_count && it[i + 1].key_hash == it[i].key_hash) {
            free(it[i].key);
            continue;
        }
        it[n++] = it[i];
    }
    g_pa.item_count = n;
    for (uint32_t t = 0; t < touch_count; t++) {
        // Finds the first item whose hash is not below the touched one. Raising stamps does not
        // disturb the hash order, so the search stays valid for the next touch; the sort by stamp
        // must wait until after this loop.
        uint32_t lo = 0, hi = n;
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (it[mid].key_hash < touch[2 * t])
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < n && it[lo].key_hash == touch[2 * t] && touch[2 * t + 1] > it[lo].stamp)
            it[lo].stamp = (uint32_t)touch[2 * t + 1];
    }
    free(touch);
    if (n)
        qsort(it, n, sizeof *it, newest_first);
    // The list is newest first here, so the items dropped are those unused for longest.
    for (uint32_t i = HLE_PIPE_REC_KEEP; i < n; i++)
        free(it[i].key);
    if (n > HLE_PIPE_REC_KEEP)
        g_pa.item_count = n = HLE_PIPE_REC_KEEP;
    // The compacted file: header, the programs the kept pipelines name, the pipelines newest first.
    g_pa.pending_len = 0;
    uint32_t head[3] = {HLE_PIPE_REC_MAGIC, HLE_PIPE_REC_VERSION, g_pa.key_bytes};
    pending_put(head, 12);
    for (uint32_t p = 0; p < g_pa.program_count; p++) {
        const HlePipeProgram &pr = g_pa.programs[p];
        for (uint32_t i = 0; i < n; i++)
            if (it[i].program_hash == pr.hash) {
                put_program(pr.hash, pr.count, pr.tokens);
                // One match is enough; going on would write a program again for each pipeline that
                // shares it.
                break;
            }
    }
    for (uint32_t i = 0; i < n; i++)
        put_pipeline(it[i].key_hash, it[i].stamp, it[i].program_hash, it[i].key);
    char tmp[REC_PATH + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", g_pa.path);
    size_t written = g_pa.pending_len;
    // A failed rewrite keeps the old file; the run goes on with what was loaded.
    if (nc_write_file_atomic(tmp, g_pa.pending, written) != 0 || nc_rename(tmp, g_pa.path) != 0)
        written = 0;
    g_pa.pending_len = 0;
    hle_log(k_tag, "pipeline record %s: %s, %u pipelines, %u programs (%zu bytes)", g_pa.path, read ? "read" : "new",
            n, g_pa.program_count, written);
}

// --- Prebuild

static void *prebuild_thread(void *)
{
    for (;;) {
        uint32_t i = g_pa.pb_next.fetch_add(1);
        // Each thread overshoots once before it leaves: 10 items and 3 threads end with pb_next at
        // 13.
        if (i >= g_pa.pb_total.load())
            break;
        HlePipeItem &it = g_pa.items[i];
        const HlePipeProgram *p = it.program_hash ? program_find(it.program_hash) : nullptr;
        const uint32_t *tokens = p ? p->tokens : nullptr;
        uint32_t count = p ? p->count : 0;
        int r = g_pa.builder(it.key, tokens, count, true, &it.pipeline);
        // Result 2 means the caches were not enough, so the same item is built again with
        // compiling allowed.
        if (r == 2)
            r = g_pa.builder(it.key, tokens, count, false, &it.pipeline);
        it.status = (uint32_t)r;
        g_pa.pb_finished.fetch_add(1);
    }
    return nullptr;
}

// Blocks until the chosen items are built. Does nothing unless hle_pipe_title has loaded at least
// one. The items are already newest first, so the limit cuts off the oldest.
void hle_pipe_prebuild(uint32_t limit, HlePipeAdd add)
{
    if (!g_pa.prebuild || !g_pa.path[0] || !g_pa.item_count || !g_pa.builder)
        return;
    uint64_t t0 = nc_mono_ns();
    uint32_t total = g_pa.item_count < limit ? g_pa.item_count : limit;
    uint32_t threads = total < HLE_PIPE_PREBUILD_THREADS ? total : HLE_PIPE_PREBUILD_THREADS;
    // Cleared before the new total is stored, so hle_pipe_progress does not pair that total with
    // an old count.
    g_pa.pb_finished = 0;
    g_pa.pb_next = 0;
    g_pa.pb_total = total;
    pthread_t th[HLE_PIPE_PREBUILD_THREADS];
    uint32_t started = 0;
    for (; started < threads; started++)
        if (hle_thread_create(&th[started], "hle.prebuild", prebuild_thread, nullptr, 0))
            break;
    // With no thread available the caller does the whole list itself. If just some started, they
    // share all the work.
    if (!started)
        prebuild_thread(nullptr);
    // After the joins, status and pipeline can be read without a lock, and add runs on the calling
    // thread alone.
    for (uint32_t i = 0; i < started; i++)
        hle_thread_join(th[i]);
    uint32_t handed = 0, failed = 0;
    for (uint32_t i = 0; i < total; i++) {
        HlePipeItem &it = g_pa.items[i];
        // Items start with status 0 and no pipeline, so the status alone does not prove a build.
        if (it.status == 0 && it.pipeline) {
            add(it.key_hash, it.pipeline);
            handed++;
        } else {
            failed++;
        }
    }
    g_pa.prebuilt += handed;
    hle_log(k_tag, "prebuild: %u of %u recorded pipelines in %.0f ms on %u threads (%u failed)", handed,
            g_pa.item_count, (double)(nc_mono_ns() - t0) / 1e6, started ? started : 1, failed);
    // A zero total makes hle_pipe_progress report 0 of 0, which also means that no prebuild is
    // running.
    g_pa.pb_total = 0;
    g_pa.pb_finished = 0;
}

uint32_t hle_pipe_progress(uint32_t *done, uint32_t *total)
{
    uint32_t t = g_pa.pb_total.load();
    *total = t;
    *done = t ? g_pa.pb_finished.load() : 0;
    return *done;
}

uint64_t hle_pipe_prebuilt()
{
    return g_pa.prebuilt;
}

// Clears the records and the prebuild results. The options, workers, ring and done list stay as
// they are. With path empty again, hle_pipe_title can load a file anew.
void hle_pipe_reset()
{
    for (uint32_t i = 0; i < g_pa.item_count; i++)
        free(g_pa.items[i].key);
    for (uint32_t i = 0; i < g_pa.program_count; i++)
        free(g_pa.programs[i].tokens);
    free(g_pa.items);
    free(g_pa.programs);
    free(g_pa.pending);
    g_pa.items = nullptr;
    g_pa.item_count = 0;
    g_pa.programs = nullptr;
    g_pa.program_count = g_pa.program_cap = 0;
    g_pa.pending = nullptr;
    g_pa.pending_len = g_pa.pending_cap = 0;
    g_pa.path[0] = 0;
    g_pa.prebuilt = 0;
}
