/*
 * Packs guest RAM into a savestate section and unpacks it. nc_ram_save splits RAM into four
 * block-aligned ranges, lets ram_part encode each into its own buffer, and appends the buffers in
 * address order, so the result doesn't depend on how many threads ran. Blocks carry no address:
 * nc_ram_load finds each one's place by counting from zero, which makes that order part of the
 * format. The nc_..._state_... functions at the end tie this and the address space's own save and
 * load to the attached kernel.
 */
#include "native/state/ram.h"

#include "native/core/log.h"
#include "native/core/thread.h"
#include "native/core/vm.h"
#include "native/kernel/kernel.h"
#include "native/state/state.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <zlib.h>

static const char *const k_tag = "Morvo-native-state";

// These values are stored in the file as each block's first byte. Zero has nothing after it,
// deflated has a four-byte length and the stream, raw has 65536 bytes.
#define RAM_KIND_ZERO 0
#define RAM_KIND_DEFLATED 1
#define RAM_KIND_RAW 2
#define RAM_QUARTERS 4
#define RAM_PROBE 4096u   // a block whose first and last bytes this long don't compress is stored raw
#define RAM_PROBE_GAIN 64u

static const NcField k_ram_fields[] = {
    NC_FIELD(NcRamState, ram_size, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcRamState, block, NC_FIELD_U32, 1, 1),
};
const NcRec nc_rec_NcRamState = NC_REC(NcRamState, k_ram_fields);

// One quarter of RAM, compressed on its own thread into its own buffer.
struct RamJob {
    // nc_ram_save fills in the inputs before the job starts and reads the results only after it
    // has ended, so no lock is needed.
    const uint8_t *ram;
    bool (*has_data)(uint32_t pa, uint32_t len);
    uint64_t from, to;   // multiples of NC_RAM_BLOCK
    NcBuf out;
    uint32_t zero, deflated;
    uint64_t stored;     // payload bytes
    pthread_t thread;
    // False when no thread runs the job; the saving thread then does it itself.
    bool started;
};

// p must be aligned for 64-bit reads. Each round joins 64 bytes, so a block takes at most 1024
// rounds and one with early data ends at once.
static bool all_zero(const uint8_t *p)
{
    const uint64_t *w = (const uint64_t *)p;
    uint64_t acc = 0;
    for (uint32_t i = 0; i < NC_RAM_BLOCK / 8; i += 8) {
        acc |= w[i] | w[i + 1] | w[i + 2] | w[i + 3] | w[i + 4] | w[i + 5] | w[i + 6] | w[i + 7];
        if (acc)
            return false;
    }
    return true;
}

// zlib's compress2 format (level 1) on a stream kept for the whole job: a fresh stream per block would
// allocate and clear deflate's tables every time. True with the length when it fits in out.
static bool deflate_into(z_stream *zs, const uint8_t *in, uint32_t len, uint8_t *out, uLong room, uLong *out_len)
{
    // Also recovers the stream after an earlier attempt that ran out of room.
    if (deflateReset(zs) != Z_OK)
        return false;
    zs->next_in = (Bytef *)in;
    zs->avail_in = len;
    zs->next_out = out;
    zs->avail_out = (uInt)room;
    // With Z_FINISH, any other result means the output did not fit, so out holds only part of a
    // stream.
    if (deflate(zs, Z_FINISH) != Z_STREAM_END)
        return false;
    *out_len = zs->total_out;
    return true;
}

// Deflate spends as long on random bytes as on text and gains nothing: two probes at the block's ends
// tell such blocks before the whole block is tried.
static bool incompressible(z_stream *zs, const uint8_t *block, uint8_t *z, uLong bound)
{
    // Offsets 0 and 61440. One probe that shrinks is enough to try the whole block.
    for (uint32_t at : {0u, NC_RAM_BLOCK - RAM_PROBE}) {
        uLong len;
        // A probe counts as compressible when it shrinks to 4031 bytes or less, as 4031 + 64 <
        // 4096. A failed probe also answers false, which leaves the decision to the full attempt.
        if (!deflate_into(zs, block + at, RAM_PROBE, z, bound, &len) || len + RAM_PROBE_GAIN < RAM_PROBE)
            return false;
    }
    return true;
}

// Runs as a thread or as a plain call, and reports failure only through out.failed.
static void *ram_part(void *arg)
{
    RamJob *job = (RamJob *)arg;
    uLong bound = compressBound(NC_RAM_BLOCK);
    uint8_t *z = (uint8_t *)malloc(bound);
    z_stream zs = {};
    if (!z || deflateInit(&zs, 1) != Z_OK) {
        free(z);
        job->out.failed = true;
        return nullptr;
    }
    // Every block raw is the most a quarter can take: one allocation instead of a doubling series.
    nc_buf_reserve(&job->out, (job->to - job->from) / NC_RAM_BLOCK * (NC_RAM_BLOCK + 1));
    for (uint64_t at = job->from; at < job->to; at += NC_RAM_BLOCK) {
        const uint8_t *block = job->ram + at;
        uint8_t kind;
        // has_data is asked first, so a block it rules out is not touched by all_zero.
        if ((job->has_data && !job->has_data((uint32_t)at, NC_RAM_BLOCK)) || all_zero(block)) {
            kind = RAM_KIND_ZERO;
            nc_buf_put(&job->out, &kind, 1);
            job->zero++;
            continue;
        }
        uLong len = 0;
        // The probes use z as scratch space, so they must finish before the full attempt fills it.
        // A result above 0xFFFF bytes is stored raw because nc_ram_load refuses longer streams.
        if (!incompressible(&zs, block, z, bound) && deflate_into(&zs, block, NC_RAM_BLOCK, z, bound, &len) &&
            len <= 0xFFFF) {
            kind = RAM_KIND_DEFLATED;
            // uLong differs in width between platforms; the file's length field is always four
            // bytes.
            uint32_t l = (uint32_t)len;
            nc_buf_put(&job->out, &kind, 1);
            nc_buf_put(&job->out, &l, 4);
            nc_buf_put(&job->out, z, len);
            job->deflated++;
            job->stored += len;
        } else {
            kind = RAM_KIND_RAW;
            nc_buf_put(&job->out, &kind, 1);
            nc_buf_put(&job->out, block, NC_RAM_BLOCK);
            job->stored += NC_RAM_BLOCK;
        }
    }
    deflateEnd(&zs);
    free(z);
    return nullptr;
}

bool nc_ram_save(NcBuf *buf, const uint8_t *ram, uint32_t ram_size, int threads,
                 bool (*has_data)(uint32_t pa, uint32_t len))
{
    NcRamState head = {ram_size, NC_RAM_BLOCK};
    nc_rec_put(buf, &nc_rec_NcRamState, &head);
    const uint64_t b = NC_RAM_BLOCK;
    // Dividing and multiplying by b rounds down to whole blocks. For 64 MiB the bounds are 0, 16,
    // 32, 48 and 64 MiB; for five blocks the ranges hold 1, 1, 1 and 2. Bytes behind the last
    // whole block are not part of the section.
    uint64_t q = ram_size / 4 / b * b, h = ram_size / 2 / b * b;
    uint64_t t = 3ull * (ram_size / 4 / 16384 * 16384) / b * b, e = ram_size / b * b;
    uint64_t bounds[RAM_QUARTERS + 1] = {0, q, h, t, e};
    RamJob jobs[RAM_QUARTERS] = {};
    for (int i = 0; i < RAM_QUARTERS; i++) {
        jobs[i].ram = ram;
        jobs[i].has_data = has_data;
        jobs[i].from = bounds[i];
        jobs[i].to = bounds[i + 1];
    }
    // Job 0 is left out because the calling thread does it. With threads at 1, jobs 0 and 1
    // overlap and the other two follow in the join loop.
    for (int i = 1; i < RAM_QUARTERS && i <= threads; i++)
        jobs[i].started = nc_thread_start(&jobs[i].thread, "state-ram", ram_part, &jobs[i], 0, 0) == 0;
    ram_part(&jobs[0]);
    uint32_t zero = 0, deflated = 0;
    uint64_t stored = 0;
    for (int i = 1; i < RAM_QUARTERS; i++) {
        if (jobs[i].started)
            pthread_join(jobs[i].thread, nullptr);
        else
            ram_part(&jobs[i]);
    }
    // Adding up the lengths first lets buf grow once instead of with each append.
    uint64_t total = 0;
    for (int i = 0; i < RAM_QUARTERS; i++)
        total += jobs[i].out.length;
    nc_buf_reserve(buf, buf->length + total);
    for (int i = 0; i < RAM_QUARTERS; i++) {
        // A failed quarter would shift every block after it, so the whole save is marked failed.
        if (jobs[i].out.failed)
            buf->failed = true;
        nc_buf_put(buf, jobs[i].out.data, jobs[i].out.length);
        nc_buf_free(&jobs[i].out);
        zero += jobs[i].zero;
        deflated += jobs[i].deflated;
        stored += jobs[i].stored;
    }
    nc_log(k_tag, "RAM: %u MiB, %u blocks zero, %u deflated, %.1f MiB stored", ram_size >> 20, zero, deflated,
           stored / 1048576.0);
    return !buf->failed;
}

// Writes straight into RAM as it goes: a section that turns out bad midway leaves the blocks
// before it overwritten.
bool nc_ram_load(NcRd *rd, uint8_t *ram, uint32_t ram_size, bool (*zero)(uint32_t pa, uint32_t len))
{
    NcRamState head = {};
    nc_rec_get(rd, &nc_rec_NcRamState, &head, 1);
    if (rd->overrun || head.ram_size != ram_size || head.block != NC_RAM_BLOCK) {
        nc_log(k_tag, "RAM: the state's is %u MiB in %u-byte blocks, this one %u MiB", head.ram_size >> 20,
               head.block, ram_size >> 20);
        return false;
    }
    // The same whole blocks that the save covers. The 64-bit counter can't wrap for sizes near 4
    // GiB.
    for (uint64_t at = 0; at + NC_RAM_BLOCK <= ram_size; at += NC_RAM_BLOCK) {
        uint8_t kind;
        if (!nc_rd_get(rd, &kind, 1))
            return false;
        if (kind == RAM_KIND_ZERO) {
            if (!zero || !zero((uint32_t)at, NC_RAM_BLOCK))
                memset(ram + at, 0, NC_RAM_BLOCK);
        } else if (kind == RAM_KIND_RAW) {
            if (!nc_rd_get(rd, ram + at, NC_RAM_BLOCK))
                return false;
        } else if (kind == RAM_KIND_DEFLATED) {
            uint32_t len;
            if (!nc_rd_get(rd, &len, 4))
                return false;
            // Points into the section's bytes without a copy; null when fewer than len are left.
            const uint8_t *z = len <= 0xFFFF ? nc_rd_ptr(rd, len) : nullptr;
            uLongf out = NC_RAM_BLOCK;
            // out goes in as the room and comes back as the length produced, so a stream that
            // yields more or less than one full block is refused.
            if (!z || uncompress(ram + at, &out, z, len) != Z_OK || out != NC_RAM_BLOCK)
                return false;
        } else {
            return false;
        }
    }
    return !rd->overrun;
}

// Without an attached kernel this returns false, which nc_state_write reports as a section that
// could not be saved. Three extra threads plus the caller cover the four quarters.
bool nc_ram_state_save(NcBuf *buf)
{
    NcKernel *k = nc_state_kernel();
    return k && nc_ram_save(buf, k->vm->ram_view, k->vm->ram_size, RAM_QUARTERS - 1, nc_vm_ram_data);
}

// version can be ignored because the section table accepts only version 1 for this row.
bool nc_ram_state_load(NcRd *rd, uint32_t version)
{
    (void)version;
    NcKernel *k = nc_state_kernel();
    return k && nc_ram_load(rd, k->vm->ram_view, k->vm->ram_size, nc_vm_ram_zero);
}

bool nc_vm_state_save(NcBuf *buf)
{
    NcKernel *k = nc_state_kernel();
    return k && nc_vm_save(k->vm, buf);
}

// Here too the table admits version 1 alone.
bool nc_vm_state_load(NcRd *rd, uint32_t version)
{
    (void)version;
    NcKernel *k = nc_state_kernel();
    return k && nc_vm_load(k->vm, rd);
}
