#include "native/core/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "native/compat/compat.h"

#define NC_LOG_TAG_MAX 64      // a dump line's own tag must stand in fewer than this many characters
#define NC_LOG_FOLD_SLOTS 16   // distinct lines followed at once; a polling title repeats a handful
#define NC_LOG_FOLD_NS 1000000000ull

// One line being followed for repeats.
struct NcLogFold {
    uint64_t hash;               // of tag and text; 0 = free slot
    uint64_t start_ns;           // start of its current second
    uint64_t last_ns;            // its last occurrence (the slot least used goes first)
    uint32_t repeats;            // occurrences counted, not written, in the current second
    bool streaming;              // the last second had repeats: the line itself is not written again
    char tag[NC_LOG_TAG_MAX];
};

static std::atomic<int> g_log_file{-1};       // second destination of every line; -1 = none
static pthread_mutex_t g_fold_lock = PTHREAD_MUTEX_INITIALIZER;   // guards the two below
static NcLogFold g_fold[NC_LOG_FOLD_SLOTS];
static uint64_t (*g_fold_now)();              // the clock; null = the host's monotonic clock
static std::atomic<bool> g_fold_on;           // lines are folded at all

void nc_log_set_file(int fd)
{
    g_log_file.store(fd, std::memory_order_relaxed);
}

static void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

// Tag and text are joined into one buffer and written at once: stderr is unbuffered, and a formatted
// write of three pieces could interleave with another thread's line.
static void emit_line(const char *tag, const char *text)
{
    char line[NC_LOG_TAG_MAX + NC_LOG_TEXT_MAX + 4];
    size_t tl = strnlen(tag, NC_LOG_TAG_MAX);
    size_t xl = strnlen(text, NC_LOG_TEXT_MAX - 1);
    size_t n = 0;
    memcpy(line + n, tag, tl);
    n += tl;
    line[n++] = ':';
    line[n++] = ' ';
    memcpy(line + n, text, xl);
    n += xl;
    line[n++] = '\n';
    write_all(STDERR_FILENO, line, n);
    int file = g_log_file.load(std::memory_order_relaxed);
    if (file >= 0)
        write_all(file, line, n);
}

static uint64_t fold_hash(const char *tag, const char *text)
{
    uint64_t h = 1469598103934665603ull;
    for (const char *p = tag; *p; p++)
        h = (h ^ (uint8_t)*p) * 1099511628211ull;
    h = (h ^ ':') * 1099511628211ull;
    for (const char *p = text; *p; p++)
        h = (h ^ (uint8_t)*p) * 1099511628211ull;
    return h ? h : 1;
}

// The summary of a slot whose second is over (lock held); the slot goes on streaming while it had repeats.
static void fold_close(NcLogFold *f, uint64_t now)
{
    if (f->repeats) {
        char text[64];
        snprintf(text, sizeof text, "... %u more like this in the last second", f->repeats);
        emit_line(f->tag, text);
    }
    f->streaming = f->repeats > 0;
    f->repeats = 0;
    f->start_ns = now;
}

// A line, unless it repeats one written or counted within the last second.
static void write_line(const char *tag, const char *text)
{
    if (!g_fold_on.load(std::memory_order_relaxed)) {
        emit_line(tag, text);
        return;
    }
    uint64_t now = g_fold_now ? g_fold_now() : nc_mono_ns(), h = fold_hash(tag, text);
    pthread_mutex_lock(&g_fold_lock);
    NcLogFold *match = nullptr, *victim = &g_fold[0];
    for (NcLogFold &f : g_fold) {
        if (f.hash && now - f.start_ns >= NC_LOG_FOLD_NS && (f.repeats || f.streaming))
            fold_close(&f, f.repeats ? now : f.start_ns);
        if (f.hash == h)
            match = &f;
        if (!f.hash || (victim->hash && f.last_ns < victim->last_ns))
            victim = &f;
    }
    bool write = true;
    if (match) {
        match->last_ns = now;
        if (now - match->start_ns < NC_LOG_FOLD_NS || match->streaming) {
            if (now - match->start_ns >= NC_LOG_FOLD_NS)
                match->start_ns = now;
            match->repeats++;
            write = false;
        } else {
            match->start_ns = now;
        }
    } else {
        if (victim->hash && victim->repeats)
            fold_close(victim, now);
        *victim = NcLogFold{h, now, now, 0, false, {}};
        snprintf(victim->tag, sizeof victim->tag, "%s", tag);
    }
    if (write)
        emit_line(tag, text);
    pthread_mutex_unlock(&g_fold_lock);
}

void nc_log_fold_on(bool on)
{
    g_fold_on.store(on);
}

void nc_log_flush()
{
    uint64_t now = g_fold_now ? g_fold_now() : nc_mono_ns();
    pthread_mutex_lock(&g_fold_lock);
    for (NcLogFold &f : g_fold)
        if (f.hash && f.repeats)
            fold_close(&f, now);
    pthread_mutex_unlock(&g_fold_lock);
}

void nc_log_fold_reset(uint64_t (*now_ns)())
{
    pthread_mutex_lock(&g_fold_lock);
    for (NcLogFold &f : g_fold)
        f = NcLogFold{};
    g_fold_now = now_ns;
    pthread_mutex_unlock(&g_fold_lock);
}

static void vlog(const char *tag, const char *format, va_list ap)
{
    char text[NC_LOG_TEXT_MAX];
    int r = vsnprintf(text, sizeof text, format, ap);
    if (r < 0)
        text[0] = 0;
    write_line(tag, text);
}

void nc_log(const char *tag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(tag, format, ap);
    va_end(ap);
}

void hle_log(const char *tag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(tag, format, ap);
    va_end(ap);
}

void nc_log_raw(const char *tag, const char *text)
{
    emit_line(tag, text);   // no lock in a fault handler: raw lines are never folded
}

int nc_dump_line(int fd, const char *text, size_t len)
{
    if (fd >= 0)
        return (int)write(fd, text, len);

    char tag[NC_LOG_TAG_MAX] = "Morvo-native";
    const char *p = text;
    const char *end = text + len;
    const char *colon = (const char *)memchr(text, ':', len);
    if (colon && colon - text < NC_LOG_TAG_MAX) {
        memcpy(tag, text, (size_t)(colon - text));
        tag[colon - text] = 0;
        p = colon + 1;
    }
    while (p < end && *p == ' ')
        p++;
    while (end > p && end[-1] == '\n')
        end--;
    nc_log(tag, "%.*s", (int)(end - p), p);
    return 0;
}

bool nc_log_rate(NcLogRate *rate, uint32_t per_second, uint64_t now_ns)
{
    uint64_t start = rate->window_ns.load(std::memory_order_relaxed);
    if (now_ns - start >= 1000000000ull || rate->count.load(std::memory_order_relaxed) == 0) {
        if (rate->window_ns.compare_exchange_strong(start, now_ns, std::memory_order_relaxed))
            rate->count.store(0, std::memory_order_relaxed);
    }
    return rate->count.fetch_add(1, std::memory_order_relaxed) < per_second;
}
