#include "native/core/crash.h"

#include "native/core/log.h"
#include "native/core/sigfmt.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

extern char __executable_start[];   // the program image's load address (the linker defines it)

static const char k_tag[] = "Morvo-native";

#define FRAMES_MAX 24
#define MAPS_BUF 8192      // one read of /proc/self/maps; a longer line is skipped
#define MODULE_NAME_MAX 64

struct Module {
    uint64_t base;   // load address: mapping start minus its file offset
    bool code;       // an executable mapping of a named object (not anonymous, not translated code)
    char name[MODULE_NAME_MAX];
};

static uint64_t parse_hex(const char **p)
{
    uint64_t v = 0;
    for (;; (*p)++) {
        char c = **p;
        if (c >= '0' && c <= '9')
            v = v * 16 + (uint64_t)(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + (uint64_t)(c - 'a' + 10);
        else
            return v;
    }
}

// One line "start-end perms offset dev inode   path"; true when it holds pc.
static bool maps_line(const char *line, uint64_t pc, Module *m)
{
    const char *p = line;
    uint64_t start = parse_hex(&p);
    if (*p++ != '-')
        return false;
    uint64_t end = parse_hex(&p);
    if (pc < start || pc >= end || *p++ != ' ')
        return false;
    bool exec = p[0] && p[1] && p[2] == 'x';
    while (*p && *p != ' ')
        p++;
    while (*p == ' ')
        p++;
    uint64_t offset = parse_hex(&p);
    for (int field = 0; field < 2; field++) {   // device, inode
        while (*p == ' ')
            p++;
        while (*p && *p != ' ')
            p++;
    }
    while (*p == ' ')
        p++;
    const char *name = p;
    for (const char *q = p; *q; q++)
        if (*q == '/')
            name = q + 1;
    m->base = start - offset;
    m->code = exec && *p;
    size_t n = strnlen(name, MODULE_NAME_MAX - 1);
    memcpy(m->name, name, n);
    m->name[n] = 0;
    return true;
}

static bool module_at(uint64_t pc, Module *m)
{
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[MAPS_BUF + 1];
    size_t len = 0;
    bool skipping = false, found = false;
    for (;;) {
        ssize_t r = read(fd, buf + len, MAPS_BUF - len);
        if (r <= 0)
            break;
        len += (size_t)r;
        size_t pos = 0;
        for (char *nl; !found && (nl = (char *)memchr(buf + pos, '\n', len - pos)); pos = (size_t)(nl - buf) + 1) {
            *nl = 0;
            if (!skipping)
                found = maps_line(buf + pos, pc, m);
            skipping = false;
        }
        if (found)
            break;
        memmove(buf, buf + pos, len - pos);
        len -= pos;
        if (len == MAPS_BUF) {   // a line longer than the buffer: drop it up to its end
            len = 0;
            skipping = true;
        }
    }
    close(fd);
    return found;
}

// Reads a stack word without faulting: the kernel checks the address for us.
static bool read_word(uint64_t address, uint64_t *out)
{
    struct iovec local = {out, 8};
    struct iovec remote = {(void *)(uintptr_t)address, 8};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 8;
}

// Writes frame n; true when pc lies in code that has unwind data to go on with.
static bool frame_line(int n, uint64_t pc)
{
    Module m;
    bool named = module_at(pc, &m) && m.name[0];
    char text[160];
    nc_sig_format(text, sizeof text, "crash:   #%d %s+%llx", n, named ? m.name : "?",
                  (unsigned long long)(named ? pc - m.base : pc));
    nc_log_raw(k_tag, text);
    return named && m.code;
}

struct Walk {
    uint64_t pc;   // the frame the walk resumes from
    bool found;    // that frame met: the unwinder is past the handler and the signal trampoline
    int n;         // frames written
};

static _Unwind_Reason_Code walk_step(struct _Unwind_Context *ctx, void *arg)
{
    Walk *w = (Walk *)arg;
    int before = 0;
    uint64_t ip = _Unwind_GetIPInfo(ctx, &before);
    if (!w->found) {
        w->found = before && ip == w->pc;
        return _URC_NO_REASON;
    }
    if (ip == 0 || w->n >= FRAMES_MAX)
        return _URC_END_OF_STACK;
    frame_line(w->n++, ip);
    return _URC_NO_REASON;
}

static _Unwind_Reason_Code walk_nothing(struct _Unwind_Context *, void *)
{
    return _URC_END_OF_STACK;
}

void nc_crash_prepare()
{
    _Unwind_Backtrace(walk_nothing, nullptr);
}

void nc_crash_report(int sig, const siginfo_t *si, ucontext_t *uc)
{
    greg_t *g = uc->uc_mcontext.gregs;
    uint64_t pc = (uint64_t)g[REG_RIP];
    uint64_t sp = (uint64_t)g[REG_RSP];
    char text[200];
    nc_sig_format(text, sizeof text, "crash: signal %d at %p (exe+%llx), address %p, thread %ld", sig,
                  (void *)pc, (unsigned long long)(pc - (uint64_t)(uintptr_t)__executable_start),
                  si->si_addr, (long)syscall(SYS_gettid));
    nc_log_raw(k_tag, text);

    // Code without unwind data returns through the word at the stack pointer; once the walk reaches a
    // module, the unwinder takes over from there. It unwinds through the signal frame, so the frame's
    // saved RIP and RSP are pointed at the resumed frame for the walk and put back afterwards.
    greg_t rip = g[REG_RIP], rsp = g[REG_RSP];
    for (int n = 0; n < FRAMES_MAX;) {
        if (frame_line(n++, pc)) {
            g[REG_RIP] = (greg_t)pc;
            g[REG_RSP] = (greg_t)sp;
            Walk w = {pc, false, n};
            _Unwind_Backtrace(walk_step, &w);
            break;
        }
        uint64_t ret;
        if (!read_word(sp, &ret) || ret == 0)
            break;
        pc = ret;
        sp += 8;
    }
    g[REG_RIP] = rip;
    g[REG_RSP] = rsp;
}
