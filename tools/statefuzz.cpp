// statefuzz: loads real savestates with damaged section contents through the real load path, one
// program process per input, and keeps what makes the program crash, report undefined behaviour or hang.
// A developer tool (tools/statefuzz.sh builds it and the corpus): the suite never runs it.
//
//   statefuzz OMBRIX CASES OUT SECONDS JOBS [TAG,TAG,...] [SEED]
//
// CASES holds one line per real state, its fields apart by tabs: NAME ISO STATE HDD TIMEOUT_S ENDS
// [VAR=VALUE ...]. ENDS is 1 when the program ends by itself, 0 when it runs on (the run is stopped at its
// timeout). Each input changes one section of a state (32-bit words set to 0, all ones, the sign bit,
// counts and indexes near the edges, 64-bit words, bytes and bits, a run copied, the section cut or grown)
// with the section's CRC and the table made right again, so the section's own loader meets the damage.
// The loaded run goes on for its timeout, so that what the load restored is used. A finding: undefined
// behaviour, a crash report or a signal, or a run of a program that ends which is still going at its
// timeout in host code (gdb adds every thread's stack to its log); one whose guest only waits or runs
// its own code then is no fault of the host (the damage took what it waited for).
//
// OUT/work/jN is worker N's folder (a copy of each case's hard-disk folder and blob store); OUT/findings
// keeps each finding's state, its log and a line of what was changed, OUT/asleep the first 20 runs per
// case and section whose guest waited or ran on at their time; OUT/summary is the tally per case and
// section. Only the sections named by TAG (four characters, "RAM" for "RAM ") are changed when given.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

extern char **environ;

namespace fs = std::filesystem;

#define HEAD_COUNT_AT 277u   // magic, version, header length, the 265-byte header
#define ENTRY_AT 281u
#define ENTRY_LEN 32u

struct Case {
    std::string name, iso, state, hdd;
    int timeout_s;
    bool ends;
    std::vector<std::string> env;
    std::vector<uint8_t> bytes;
};

struct Section {
    std::string tag;
    size_t entry;
    uint64_t offset, length;
};

struct Tally {
    uint64_t runs, refused, loaded, stopped, waiting, findings;
};

static std::mutex g_mu;
static std::map<std::string, Tally> g_tally;   // "case tag"
static std::atomic<uint64_t> g_runs, g_findings;
static std::string g_out, g_ombrix;

static uint64_t rd64(const std::vector<uint8_t> &b, size_t at)
{
    uint64_t v;
    memcpy(&v, &b[at], 8);
    return v;
}

static uint32_t rd32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}

static std::vector<Section> sections_of(const std::vector<uint8_t> &b)
{
    std::vector<Section> out;
    if (b.size() < ENTRY_AT)
        return out;
    uint32_t n = rd32(b, HEAD_COUNT_AT);
    for (uint32_t i = 0; i < n && ENTRY_AT + (i + 1) * ENTRY_LEN <= b.size(); i++) {
        size_t e = ENTRY_AT + i * ENTRY_LEN;
        out.push_back({std::string((const char *)&b[e], 4), e, rd64(b, e + 8), rd64(b, e + 16)});
    }
    return out;
}

static std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

static bool write_file(const std::string &path, const void *p, size_t n)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(p, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

// The file laid out again with one section's bytes replaced: every offset, length and CRC made right.
static std::vector<uint8_t> rebuild(const std::vector<uint8_t> &b, const std::vector<Section> &secs, size_t which,
                                    const std::vector<uint8_t> &data)
{
    uint64_t start = ENTRY_AT + secs.size() * ENTRY_LEN;
    std::vector<uint8_t> out(b.begin(), b.begin() + (long)start);
    for (size_t i = 0; i < secs.size(); i++) {
        const uint8_t *p = i == which ? data.data() : &b[secs[i].offset];
        uint64_t len = i == which ? data.size() : secs[i].length;
        uint64_t off = out.size();
        uint32_t crc = (uint32_t)crc32_z(crc32_z(0, Z_NULL, 0), p, len);
        memcpy(&out[secs[i].entry + 8], &off, 8);
        memcpy(&out[secs[i].entry + 16], &len, 8);
        memcpy(&out[secs[i].entry + 24], &crc, 4);
        out.insert(out.end(), p, p + len);
    }
    return out;
}

// Values that meet a loader's limits: zero, all ones, the sign bit, the edges of small tables and
// rings, large counts.
static uint32_t special(std::mt19937_64 &rng, uint32_t old)
{
    static const uint32_t k_values[] = {0,          1,          2,          3,          4,         7,
                                        8,          15,         16,         17,         31,        32,
                                        63,         64,         127,        128,        255,       256,
                                        511,        512,        1023,       1024,       4095,      4096,
                                        0xFFFF,     0x10000,    0x100000,   0x1000000,  0x7FFFFFFF, 0x80000000,
                                        0xFFFFFFFF, 0xFFFFFFFE, 0x80000001, 0xFFFF0000, 0x40000000, 0x03FFFFFF};
    switch (rng() % 6) {
    case 0: return old + 1;
    case 1: return old - 1;
    case 2: return old ^ (1u << (rng() % 32));
    case 3: return old + (uint32_t)(rng() % 64) - 32;
    default: return k_values[rng() % (sizeof k_values / sizeof k_values[0])];
    }
}

// One change to a section's bytes; what it did in *what.
static void mutate(std::mt19937_64 &rng, std::vector<uint8_t> &d, std::string *what)
{
    char text[160];
    if (d.empty()) {
        d.resize(1 + rng() % 64, (uint8_t)rng());
        *what += "grown from empty; ";
        return;
    }
    // Half the changes land in the first 512 bytes, where the heads and counts of most sections are, a
    // quarter in the last 256, where records that follow a large table are (the kernel's clocks).
    unsigned where = rng() % 4;
    uint64_t span = where < 2 ? std::min<uint64_t>(d.size(), 512) : d.size();
    uint64_t at = rng() % span;
    if (where == 2)
        at = d.size() - 1 - rng() % std::min<uint64_t>(d.size(), 256);
    unsigned kind = rng() % 20;
    if (kind < 11 && d.size() >= 4) {
        at = std::min<uint64_t>(at, d.size() - 4);
        uint32_t old;
        memcpy(&old, &d[at], 4);
        uint32_t v = special(rng, old);
        memcpy(&d[at], &v, 4);
        snprintf(text, sizeof text, "u32 at %llu: %08x -> %08x; ", (unsigned long long)at, old, v);
    } else if (kind < 13 && d.size() >= 8) {
        at = std::min<uint64_t>(at, d.size() - 8);
        static const uint64_t k_values[] = {0, ~0ull, 1ull << 63, 0x7FFFFFFFFFFFFFFFull, 1ull << 62, 1ull << 32, 1ull << 40};
        uint64_t v = k_values[rng() % 7];
        memcpy(&d[at], &v, 8);
        snprintf(text, sizeof text, "u64 at %llu -> %016llx; ", (unsigned long long)at, (unsigned long long)v);
    } else if (kind < 16) {
        uint8_t old = d[at];
        static const uint8_t k_values[] = {0, 1, 2, 3, 0x7F, 0x80, 0xFF};
        d[at] = rng() % 2 ? k_values[rng() % 7] : (uint8_t)rng();
        snprintf(text, sizeof text, "byte at %llu: %02x -> %02x; ", (unsigned long long)at, old, d[at]);
    } else if (kind < 18) {
        unsigned bit = rng() % 8;
        d[at] ^= (uint8_t)(1u << bit);
        snprintf(text, sizeof text, "bit %u at %llu flipped; ", bit, (unsigned long long)at);
    } else if (kind < 19) {
        // A run copied from elsewhere in the section: a record where another belongs.
        uint64_t from = rng() % d.size(), n = 1 + rng() % 64;
        n = std::min<uint64_t>({n, d.size() - from, d.size() - at});
        memmove(&d[at], &d[from], n);
        snprintf(text, sizeof text, "%llu bytes copied from %llu to %llu; ", (unsigned long long)n,
                 (unsigned long long)from, (unsigned long long)at);
    } else if (rng() % 2) {
        uint64_t cut = 1 + rng() % std::min<uint64_t>(d.size(), 256);
        d.resize(d.size() - cut);
        snprintf(text, sizeof text, "cut by %llu; ", (unsigned long long)cut);
    } else {
        uint64_t n = 1 + rng() % 64;
        d.insert(d.begin() + (long)at, n, (uint8_t)rng());
        snprintf(text, sizeof text, "%llu bytes inserted at %llu; ", (unsigned long long)n, (unsigned long long)at);
    }
    *what += text;
}

// The outcome of one run.
enum Outcome { REFUSED, LOADED, STOPPED, WAITING, FINDING };

static std::string slurp(const std::string &path)
{
    std::vector<uint8_t> b = read_file(path);
    return std::string(b.begin(), b.end());
}

// The process's CPU time in clock ticks (user and system), or -1.
static long cpu_ticks(pid_t pid)
{
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    // After the name: the state, ten fields, then utime and stime.
    if (at == std::string::npos ||
        sscanf(stat.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (long)(utime + stime);
}

// What the guest's CPU thread was doing in a run's thread stacks (gdb's, at the end of log): 1 waiting in
// the guest scheduler's idle wait (or in the kernel, not blocked, with the process mostly idle: idle),
// 2 running guest code (or the fault handler over it), 0 anything else (host code that does not return:
// a finding). Translated code has no unwind data, so the thread is the one whose stack enters the host
// from guest code (nc_x86_sysop_entry) or stands in code of no module.
static int guest_cpu(const std::string &err, bool idle)
{
    size_t at = err.find("\nThread ");
    while (at != std::string::npos) {
        size_t next = err.find("\nThread ", at + 1);
        std::string block = err.substr(at, next == std::string::npos ? std::string::npos : next - at);
        size_t f0 = block.find("\n#0 ");
        std::string top = f0 == std::string::npos ? "" : block.substr(f0, block.find('\n', f0 + 1) - f0);
        bool in_guest = top.find(" in ?? ()") != std::string::npos && top.find(" from ") == std::string::npos;
        // Or the host's fault handler on top of guest code (a guest fault, the interrupt poll page).
        size_t sig = block.find("<signal handler called>");
        size_t under = sig == std::string::npos ? std::string::npos : block.find("\n#", sig);
        std::string below = under == std::string::npos ? "" : block.substr(under, block.find('\n', under + 1) - under);
        in_guest = in_guest || (below.find(" in ?? ()") != std::string::npos && below.find(" from ") == std::string::npos);
        if (in_guest)
            return 2;
        if (block.find("nc_x86_sysop_entry") != std::string::npos) {
            if (block.find("nc_irq_idle_wait") != std::string::npos)
                return 1;
            // The kernel at work (a timer, a DPC) on a host that is mostly idle: the guest waits on.
            bool blocked = block.find("lll_lock_wait") != std::string::npos ||
                           block.find("pthread_mutex_lock") != std::string::npos ||
                           block.find("pthread_cond_wait") != std::string::npos;
            return idle && !blocked ? 1 : 0;
        }
        at = next;
    }
    return 0;
}

// Every thread's stack of a process that ran past its time, for the finding's log.
static void backtrace_into(pid_t pid, const std::string &log)
{
    std::string cmd = "gdb -p " + std::to_string(pid) +
                      " -batch -nx -ex 'thread apply all bt 20' >> '" + log + "' 2>&1 < /dev/null";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "statefuzz: gdb could not attach to %d\n", (int)pid);
}

static Outcome run_one(const Case &c, const std::string &dir, const std::string &state, std::string *why)
{
    std::string log = dir + "/run.log";
    std::vector<std::string> args = {g_ombrix, c.iso, "console", "hdd=" + dir + "/hdd-" + c.name,
                                     "loadstate=" + state};
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("XDG_CACHE_HOME=" + dir + "/cache");
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1");
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // A child of its own that dies with this process: a stopped harness leaves no program running on.
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY), out = open("/dev/null", O_WRONLY);
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        execve(g_ombrix.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return FINDING;
    }
    int status = 0;
    bool timed_out = false, asleep = false, idle = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.timeout_s);
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            // A program that ends by itself and is still going: when its CPU thread waits in the guest
            // scheduler or runs guest code, the guest most likely waits for something the damage took
            // away (a timer pushed out by years, a flag in RAM), which is no fault of the host (the log,
            // with every thread's stack, is kept in OUT/asleep for a look); else a finding.
            if (c.ends) {
                long before = cpu_ticks(pid);
                usleep(1000000);
                long after = cpu_ticks(pid);
                idle = before >= 0 && after >= before && after - before < sysconf(_SC_CLK_TCK) / 4;
                backtrace_into(pid, log);
                asleep = guest_cpu(slurp(log), idle) != 0;
            }
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(20000);
    }
    std::string err = slurp(log);
    size_t at;
    if ((at = err.find("runtime error:")) != std::string::npos) {
        *why = "undefined behaviour: " + err.substr(at, err.find('\n', at) - at);
        return FINDING;
    }
    if ((at = err.find("crash: signal")) != std::string::npos) {
        *why = err.substr(at, err.find('\n', at) - at);
        return FINDING;
    }
    if ((at = err.find("AddressSanitizer")) != std::string::npos || err.find("Assertion") != std::string::npos) {
        *why = "sanitizer or assertion";
        return FINDING;
    }
    if (!timed_out && WIFSIGNALED(status)) {
        *why = "killed by signal " + std::to_string(WTERMSIG(status));
        return FINDING;
    }
    if ((at = err.find("The savestate couldn't be loaded")) != std::string::npos ||
        (at = err.find("the savestate can't be read")) != std::string::npos) {
        *why = err.substr(at, err.find('\n', at) - at);
        return REFUSED;
    }
    if (timed_out && asleep) {
        *why = guest_cpu(err, idle) == 1 ? "guest idle at its time" : "guest code running at its time";
        return WAITING;
    }
    if (timed_out && c.ends) {
        *why = err.find("load " + state + ": done") != std::string::npos ? "hang after the load" : "hang in the load";
        return FINDING;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        at = err.find("the game stopped:");
        *why = at == std::string::npos ? "stopped" : err.substr(at, err.find('\n', at) - at);
        return STOPPED;
    }
    *why = timed_out ? "ran to its time" : "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return LOADED;
}

static void worker(unsigned id, const std::vector<Case> *cases, const std::vector<std::string> *tags,
                   uint64_t seed, std::chrono::steady_clock::time_point end)
{
    std::mt19937_64 rng(seed * 1000003u + id);
    std::string dir = g_out + "/work/j" + std::to_string(id);
    fs::create_directories(dir);
    // Each worker's own hard disks and blob stores: a load rewrites the cache drives.
    for (const Case &c : *cases) {
        std::error_code ec;
        fs::remove_all(dir + "/hdd-" + c.name, ec);
        fs::copy(c.hdd, dir + "/hdd-" + c.name, fs::copy_options::recursive, ec);
        std::string blobs = fs::path(c.state).parent_path().string() + "/blobs";
        if (fs::exists(blobs) && !fs::exists(dir + "/blobs"))
            fs::copy(blobs, dir + "/blobs", fs::copy_options::recursive, ec);
        else if (fs::exists(blobs))
            fs::copy(blobs, dir + "/blobs", fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
    }
    std::string state = dir + "/m.qvs";
    for (uint64_t n = 0; std::chrono::steady_clock::now() < end; n++) {
        const Case &c = (*cases)[(n + id) % cases->size()];
        std::vector<Section> secs = sections_of(c.bytes);
        std::vector<size_t> pick;
        for (size_t i = 0; i < secs.size(); i++)
            if (tags->empty() || std::find(tags->begin(), tags->end(), secs[i].tag) != tags->end())
                pick.push_back(i);
        if (pick.empty())
            continue;
        size_t which = pick[rng() % pick.size()];
        const Section &s = secs[which];
        std::vector<uint8_t> data(c.bytes.begin() + (long)s.offset, c.bytes.begin() + (long)(s.offset + s.length));
        std::string what;
        unsigned changes = 1 + (rng() % 4 == 0 ? rng() % 3 : 0);
        for (unsigned k = 0; k < changes; k++)
            mutate(rng, data, &what);
        std::vector<uint8_t> bytes = rebuild(c.bytes, secs, which, data);
        write_file(state, bytes.data(), bytes.size());
        std::string why;
        Outcome o = run_one(c, dir, state, &why);
        g_runs++;
        std::string name = s.tag.substr(0, s.tag.find(' '));   // the tag without its padding, for file names
        std::lock_guard<std::mutex> lock(g_mu);
        Tally &t = g_tally[c.name + " " + s.tag];
        t.runs++;
        t.refused += o == REFUSED;
        t.loaded += o == LOADED;
        t.stopped += o == STOPPED;
        t.waiting += o == WAITING;
        if (o == WAITING && t.waiting <= 20) {
            std::string base = g_out + "/asleep/" + c.name + "-" + name + "-" + std::to_string(t.waiting);
            fs::create_directories(g_out + "/asleep");
            fs::copy_file(state, base + ".qvs", fs::copy_options::overwrite_existing);
            fs::copy_file(dir + "/run.log", base + ".log", fs::copy_options::overwrite_existing);
            std::string line = c.name + " [" + s.tag + "] " + what + "\n";
            write_file(base + ".txt", line.data(), line.size());
        }
        if (o == FINDING) {
            t.findings++;
            uint64_t k = g_findings++;
            std::string base = g_out + "/findings/" + std::to_string(k) + "-" + c.name + "-" + name;
            fs::copy_file(state, base + ".qvs", fs::copy_options::overwrite_existing);
            fs::copy_file(dir + "/run.log", base + ".log", fs::copy_options::overwrite_existing);
            std::string line = c.name + " [" + s.tag + "] " + what + "=> " + why + "\n";
            write_file(base + ".txt", line.data(), line.size());
            fprintf(stderr, "statefuzz: FINDING %s", line.c_str());
        }
    }
}

static bool load_cases(const char *path, std::vector<Case> *cases)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        std::vector<std::string> w;
        for (char *t = strtok(line, "\t\n"); t; t = strtok(nullptr, "\t\n"))
            w.push_back(t);
        if (w.size() < 6 || w[0][0] == '#')
            continue;
        Case c{w[0], w[1], w[2], w[3], atoi(w[4].c_str()), w[5] == "1", {}, {}};
        c.env.assign(w.begin() + 6, w.end());
        c.bytes = read_file(c.state);
        if (sections_of(c.bytes).empty()) {
            fprintf(stderr, "statefuzz: %s is no state\n", c.state.c_str());
            fclose(f);
            return false;
        }
        cases->push_back(c);
    }
    fclose(f);
    return !cases->empty();
}

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: statefuzz OMBRIX CASES OUT SECONDS JOBS [TAG,TAG,...] [SEED]\n");
        return 2;
    }
    g_ombrix = argv[1];
    g_out = argv[3];
    int seconds = atoi(argv[4]);
    unsigned jobs = (unsigned)std::max(1, atoi(argv[5]));
    std::vector<std::string> tags;
    if (argc > 6 && argv[6][0]) {
        std::string list = argv[6];
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            std::string tag = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            tag.resize(4, ' ');
            tags.push_back(tag);
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
    }
    uint64_t seed = argc > 7 ? strtoull(argv[7], nullptr, 10) : (uint64_t)time(nullptr);
    std::vector<Case> cases;
    if (!load_cases(argv[2], &cases)) {
        fprintf(stderr, "statefuzz: no cases in %s\n", argv[2]);
        return 2;
    }
    fs::create_directories(g_out + "/findings");
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs; i++)
        threads.emplace_back(worker, i, &cases, &tags, seed, end);
    std::thread progress([&] {
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::seconds(30));
            fprintf(stderr, "statefuzz: %llu runs, %llu findings\n", (unsigned long long)g_runs.load(),
                    (unsigned long long)g_findings.load());
        }
    });
    for (std::thread &t : threads)
        t.join();
    progress.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string summary;
    char line[256];
    snprintf(line, sizeof line, "seed %llu, %u jobs, %.0f s, %llu runs, %llu findings\n", (unsigned long long)seed,
             jobs, took, (unsigned long long)g_runs.load(), (unsigned long long)g_findings.load());
    summary += line;
    summary += "case section: runs refused loaded stopped asleep findings\n";
    for (const auto &[key, t] : g_tally) {
        snprintf(line, sizeof line, "%s: %llu %llu %llu %llu %llu %llu\n", key.c_str(), (unsigned long long)t.runs,
                 (unsigned long long)t.refused, (unsigned long long)t.loaded, (unsigned long long)t.stopped,
                 (unsigned long long)t.waiting, (unsigned long long)t.findings);
        summary += line;
    }
    write_file(g_out + "/summary", summary.data(), summary.size());
    fputs(summary.c_str(), stderr);
    return 0;
}
