// Mods end to end: a mods tree for the "mods" guest program (an IPS patch of its program file, a mod
// folder with replacement files, a code patch, a title-update patch and a refresh rate, a mod that is
// off, cheats) gives the expected manifest, and the program, booted with it, reads and runs the patched
// bytes, sees the replaced files, counts vertical blanks at the new rate and prints what the cheats wrote.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "native/app/win_mods.h"
#include "native/core/disc.h"
#include "native/core/machine/mods.h"
#include "native/core/xbe.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/support/host_file.h"
#include "tests/support/stderr_capture.h"

namespace {

// A result other than 0 ends nftw's walk, so the first entry that can't be removed stops the
// removal.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_tree(const std::string &dir)
{
    // FTW_DEPTH visits a folder's contents before the folder, which remove() needs to find empty.
    // FTW_PHYS keeps links from being followed, so a link in a mods tree is removed and its target
    // stays. A folder that doesn't exist just makes the walk fail, which is ignored, so this can
    // also run before a tree is made.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Makes the parents too: "/a/b" creates "/a" and then "/a/b". Starting at 1 skips the empty path
// before the leading slash. Errors are ignored, since the upper folders usually exist already.
void mkdirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

// Always eight capital digits, as the manifest writes the addresses of IPS patches: 0x11000
// becomes 00011000.
std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// The program file and where things are in it.
struct Program {
    // The whole file, while info is parsed from its beginning only. Offsets into bytes are file
    // offsets, not guest addresses.
    std::vector<uint8_t> bytes;
    HleXbeInfo info;

    // File offset of the first match. Without a match the test fails but goes on, and the result
    // is the file's size.
    size_t find(const std::vector<uint8_t> &what) const
    {
        auto it = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
        EXPECT_NE(it, bytes.end());
        return (size_t)(it - bytes.begin());
    }
    size_t find(const std::string &what) const { return find(std::vector<uint8_t>(what.begin(), what.end())); }
    // Turns a file offset into a guest address through the section holding it: with raw address
    // 0x1000 and virtual address 0x11000, offset 0x1234 becomes 0x11234. The section's end is
    // added up in 64 bits so that it can't wrap around.
    uint32_t va_of(size_t offset) const
    {
        for (uint32_t i = 0; i < info.section_count; i++) {
            const HleXbeSection &s = info.sections[i];
            if (offset >= s.raw_address && offset < (uint64_t)s.raw_address + s.raw_size)
                return s.virtual_address + (uint32_t)(offset - s.raw_address);
        }
        ADD_FAILURE() << "offset " << offset << " in no section";
        return 0;
    }
};

Program program()
{
    Program p;
    p.bytes = host_read<std::vector<uint8_t>>(OMBRIX_GUEST_MODS_XBE);
    // The parser gets at most the first 4096 bytes, or the whole file if that is shorter.
    EXPECT_EQ(hle_xbe_parse(p.bytes.data(), (uint32_t)std::min<size_t>(p.bytes.size(), 0x1000), &p.info), HLE_XBE_OK);
    return p;
}

// A line feed at the end adds no empty line, and an empty text gives no lines at all.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The manifest's lines with the "file" lines (host listing order) sorted among themselves.
std::vector<std::string> normal(const std::string &text)
{
    std::vector<std::string> lines = split_lines(text);
    // Only the run of "file" lines at the start is sorted. The order of the patches, refresh rate
    // and cheats after it is part of what the tests check.
    auto files_end = std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("file\t", 0) != 0; });
    std::sort(lines.begin(), files_end);
    return lines;
}

// The middle of the three counts after prefix in the line that starts with it. A loaded host that holds
// the vertical blanks or their interrupts back a while moves some of them from one second into the next,
// where they come late in a burst ("90 159 120" at 120 Hz): one second counts too few and one too many,
// and the middle count is an undisturbed second's.
long middle_count(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &l : lines) {
        if (l.rfind(prefix, 0) != 0)
            continue;
        // Numbers missing from the line stay 0, so a line with a single count gives 0 as its
        // middle and falls below the callers' lower bounds.
        long n[3] = {};
        sscanf(l.c_str() + prefix.size(), "%ld %ld %ld", &n[0], &n[1], &n[2]);
        std::sort(n, n + 3);
        return n[1];
    }
    // No such line: -1 also fails every lower bound.
    return -1;
}

// Takes out the lines whose numbers depend on timing, so that the rest can be compared word for
// word.
std::vector<std::string> without(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.rfind(prefix, 0) != 0)
            out.push_back(l);
    return out;
}

}  // namespace

TEST(WinMods, ManifestAndGuestSeeEveryMod)
{
    Program prog = program();
    // Both markers are eight characters long, so marker + 8 is the first byte of the word
    // "original" that the patches change.
    size_t mark = prog.find("IPSMARK-"), tu = prog.find("TUMARK-_");
    // The x86 instruction that loads 0x11111111 into eax. The guest's "memory:" line shows the
    // loaded value, so a patch of the last four bytes can be seen there.
    size_t code = prog.find(std::vector<uint8_t>{0xB8, 0x11, 0x11, 0x11, 0x11});
    uint32_t mark_va = prog.va_of(mark + 8), code_va = prog.va_of(code), tu_va = prog.va_of(tu + 8);

    // The process id keeps test runs side by side out of each other's folders; leftovers under the
    // same number are removed first.
    std::string root = testing::TempDir() + "ombrix-mods-" + std::to_string(getpid());
    remove_tree(root);
    std::string base = root + "/", game = root + "/mods/4F4D0170.3";
    std::string hdd = guest_console_hdd(false);
    std::string update_dir = hdd + "/Partition1/TDATA/4f4d0170/$u";
    mkdirs(update_dir);
    // An older version of the program as its title update: the disc's boots, the update is only read.
    std::vector<uint8_t> update = prog.bytes;
    // The header holds the certificate's guest address at 0x118 and the base address at 0x104. The
    // headers are loaded from the start of the file, so the difference of the two is the
    // certificate's file offset, and the version lies 0xAC bytes into it.
    uint32_t cert = 0, base_va = 0;
    memcpy(&cert, &update[0x118], 4);
    memcpy(&base_va, &update[0x104], 4);
    update[cert - base_va + 0xAC] = 2;
    // Written before the first run, because the guest reads the update in both runs and prints its
    // marker.
    host_write(update_dir + "/default.xbe", update);

    // The first run, without mods, tells where the cheat targets are.
    GuestConsole plain = guest_console(OMBRIX_GUEST_MODS_ISO, false);
    ASSERT_FALSE(plain.lines.empty()) << plain.err;
    unsigned a_const, a_flag, a_branch, a_once, a_off, a_chain, a_float;
    // All seven addresses are needed below: the cheats are written with them.
    ASSERT_EQ(sscanf(plain.lines[0].c_str(), "addresses: const %x flag %x branch %x once %x off %x chain %x float %x",
                     &a_const, &a_flag, &a_branch, &a_once, &a_off, &a_chain, &a_float), 7)
        << plain.lines[0];
    // What the guest prints untouched. c0000034 is the status for a name that isn't found, and
    // 3f800000 is the bit pattern of 1.0. "once" turns to 9 between the two passes without any
    // cheat, so the program writes it itself.
    std::vector<std::string> want_plain = {
        plain.lines[0],
        "disc: IPSMARK-original IPSMARK-original",
        "update: TUMARK-_original TUMARK-_original",
        "file \\Device\\CdRom0\\data.bin: original data file",
        "file \\Device\\CdRom0\\added\\new.txt: open c0000034",
        "memory: IPSMARK-original 11111111",
        "cheats first: const 1 branch 0 once 0 off 0 chain 0 float 3f800000",
        "cheats again: const 1 branch 0 once 9 off 0 chain 0 float 3f800000",
        "guest: main returned 0",
    };
    EXPECT_EQ(without(plain.lines, "vblanks:"), want_plain) << plain.err;
    long plain_rate = middle_count(plain.lines, "vblanks: ");
    // Room for a loaded host below the mode's 60 Hz, and very little above it.
    EXPECT_GE(plain_rate, 50);
    EXPECT_LE(plain_rate, 62);

    // The mods tree.
    mkdirs(game + "/Tr/files/added");
    mkdirs(game + "/Off/files");
    // An IPS file: "PATCH", then records of a three-byte offset and a two-byte length, both high
    // byte first, each followed by its data, then "EOF". Here one record puts the eight bytes
    // "patched!" over "original".
    std::string ips = "PATCH";
    uint32_t at = (uint32_t)mark + 8;
    // Appended as a list of characters because some are zero, which would end a C string.
    ips += {(char)(at >> 16), (char)(at >> 8), (char)at, 0, 8};
    ips += "patched!EOF";
    host_write(game + "/Fix.ips", ips);
    host_write(game + "/Tr/files/data.bin", "replaced data file");
    host_write(game + "/Tr/files/added/new.txt", "a new file");
    ASSERT_EQ(symlink("/etc/passwd", (game + "/Tr/files/leak.txt").c_str()), 0);   // never listed
    // A tab separates the manifest's fields, so a name containing one can't be written there.
    host_write(game + "/Tr/files/bad\tname", "x");                                     // never listed
    std::string code_line = "0x" + hex8(code_va) + ": B8 11 11 11 11 -> B8 22 22 22 22";
    // 6F72 6967 is "orig" and 6E65 7721 is "new!", so "original" becomes "new!inal". Bytes may be
    // written in groups, and the remark after # stays in the manifest line.
    std::string tu_line = "0x" + hex8(tu_va) + ": 6F72 6967 -> 6E65 7721   # the update's own";
    host_write(game + "/Tr/mod.txt", "# a translation\nname: Translation\nrefresh: 120\n[default.xbe]\n" + code_line +
                                         "\n[$u\\default.xbe]\n" + tu_line + "\n");
    // The word list below doesn't name this mod. Its patch still reaches the manifest, marked
    // "patchoff", while its files and its refresh rate of 100 leave no trace.
    std::string off_line = "0x" + hex8(mark_va) + ": 70";
    host_write(game + "/Off/mod.txt", "refresh: 100\n[ default.xbe ]\n" + off_line + "\n");
    host_write(game + "/Off/files/other.txt", "not laid over: the mod is off");
    auto hex = [](unsigned v) {
        char b[16];
        snprintf(b, sizeof b, "0x%x", v);
        return std::string(b);
    };
    // Branch depends on a flag the guest changes between its passes, so both arms get their turn.
    // Once writes a single time, and the guest's later 9 must survive. Chain reads a pointer at
    // the address, adds 4, reads the next pointer there, adds 8 and writes to the result. Broken
    // uses a code that doesn't exist; it still passes into the manifest and is reported when the
    // guest starts.
    host_write(game + "/cheats.txt",
               "w32 0 0 # before any cheat: ignored\n"
               "[Const]\nnote: a constant\nw32 " + hex(a_const) + " 0x12345678\n"
               "[Branch]\nif32 " + hex(a_flag) + " == 7\n  w8 " + hex(a_branch) + " 0x55\nelse\n  w8 " + hex(a_branch) +
               " 0x66\nend\n"
               "[Once]\nONCE\nw32 " + hex(a_once) + " 5\n"
               "[Off]\nw32 " + hex(a_off) + " 7\n"
               "[Chain]\nw32 [[" + hex(a_chain) + "]+4]+8 0xCAFE\n"
               "[Float]\nwf " + hex(a_float) + " 2.5\n"
               "[Broken]\nw24 0x10 1\n");

    int fd = open(OMBRIX_GUEST_MODS_ISO, O_RDONLY);
    ASSERT_GE(fd, 0);
    // Names match without regard to case: "tr" finds Tr and "FIX" finds Fix. The cheat Off isn't
    // named, so it stays off.
    const char *words[] = {"mod=tr", "mod=FIX", "cheat=const", "cheat=Branch", "cheat=Once", "cheat=Chain",
                           "cheat=Float", "cheat=Broken"};
    // Besides writing the manifest, this makes it the current one, which nc_mods_manifest() then
    // returns.
    ASSERT_TRUE(nc_win_mods_prepare(base.c_str(), base.c_str(), fd, words, 8));
    close(fd);
    std::string manifest = base + "mods_run.txt";
    EXPECT_EQ(nc_mods_manifest(), manifest);

    std::string files = game + "/Tr/files/";
    // After "cheat" come two flags, on and once, then the name. The IPS record has become a guest
    // address with its bytes. The code before the first cheat, the note and the indentation are
    // gone, while codes of a cheat that is off are still listed.
    std::vector<std::string> golden = {
        "file\tadded\\new.txt\t" + files + "added/new.txt",
        "file\tdata.bin\t" + files + "data.bin",
        "patch\tdefault.xbe\tFix\t0x" + hex8(mark_va) + ": 70 61 74 63 68 65 64 21",
        "patchoff\tdefault.xbe\tOff\t" + off_line,
        "patch\tdefault.xbe\tTr\t" + code_line,
        "patch\t$u\\default.xbe\tTr\t" + tu_line,
        "refresh\t120",
        "cheat\t1\t0\tConst",
        "code\tw32 " + hex(a_const) + " 0x12345678",
        "cheat\t1\t0\tBranch",
        "code\tif32 " + hex(a_flag) + " == 7",
        "code\tw8 " + hex(a_branch) + " 0x55",
        "code\telse",
        "code\tw8 " + hex(a_branch) + " 0x66",
        "code\tend",
        "cheat\t1\t1\tOnce",
        "code\tw32 " + hex(a_once) + " 5",
        "cheat\t0\t0\tOff",
        "code\tw32 " + hex(a_off) + " 7",
        "cheat\t1\t0\tChain",
        "code\tw32 [[" + hex(a_chain) + "]+4]+8 0xCAFE",
        "cheat\t1\t0\tFloat",
        "code\twf " + hex(a_float) + " 2.5",
        "cheat\t1\t0\tBroken",
        "code\tw24 0x10 1",
    };
    EXPECT_EQ(normal(host_read(manifest)), golden);

    GuestConsole run = guest_console(OMBRIX_GUEST_MODS_ISO, false, {"mods=" + manifest});
    // The replaced bytes appear in reads from the disc as well as in memory. Branch goes from 55
    // to 66, Once from 5 to the guest's own 9, and 40200000 is the bit pattern of 2.5.
    std::vector<std::string> want = {
        plain.lines[0],
        "disc: IPSMARK-patched! IPSMARK-patched!",
        "update: TUMARK-_new!inal TUMARK-_new!inal",
        "file \\Device\\CdRom0\\data.bin: replaced data file",
        "file \\Device\\CdRom0\\added\\new.txt: a new file",
        "memory: IPSMARK-patched! 22222222",
        "cheats first: const 12345678 branch 55 once 5 off 0 chain cafe float 40200000",
        "cheats again: const 12345678 branch 66 once 9 off 0 chain cafe float 40200000",
        "guest: main returned 0",
    };
    EXPECT_EQ(without(run.lines, "vblanks:"), want) << run.err;
    long rate = middle_count(run.lines, "vblanks: ");
    // The same kind of margin around 120 Hz. The lower bound lies well above the 62 allowed
    // without mods, so an unchanged rate can't pass.
    EXPECT_GE(rate, 100) << run.err;
    EXPECT_LE(rate, 124) << run.err;
    EXPECT_NE(run.err.find("Morvo-native-mods: vblank at 120 Hz for a 60 Hz mode"), std::string::npos);
    EXPECT_NE(run.err.find("Morvo-native-mods: cheat Broken: \"w24 0x10 1\": unknown code"), std::string::npos);
    // The eleven code lines are five for Branch and one for each of the other six cheats. Only Off
    // is off, and the bad line is Broken's.
    EXPECT_NE(run.err.find("Morvo-native-mods: 2 files over the disc; 7 cheats (6 on), 11 code lines (1 bad)"),
              std::string::npos)
        << run.err;

    // A newer title update boots instead of the disc's program: its patches reach the loaded code.
    update[cert - base_va + 0xAC] = 4;
    host_write(update_dir + "/default.xbe", update);
    // Written by hand with a single patch, so the disc's own mods play no part and the IPS marker
    // stays "original" in the line looked for below.
    host_write(base + "update_run.txt", "patch\t$u\\default.xbe\tTr\t0x" + hex8(code_va) +
                                            ": B8 11 11 11 11 -> B8 33 33 33 33\n");
    GuestConsole booted = guest_console(OMBRIX_GUEST_MODS_ISO, false, {"mods=" + base + "update_run.txt"});
    EXPECT_NE(std::find(booted.lines.begin(), booted.lines.end(), "memory: IPSMARK-original 33333333"),
              booted.lines.end())
        << booted.err;
    remove(update_dir.c_str());
    // Left in place, the newer update would also boot in later runs using this hard disk folder.
    remove_tree(hdd + "/Partition1/TDATA");
    remove_tree(root);
}

namespace {

// A mods tree for the "mods" program's game id in a fresh folder; prepare() runs the preparation with
// the given words and returns the manifest's lines (empty when none was written) and the log.
struct Tree {
    // Declared before base and game, whose initial values are built from it. The name depends on
    // the process id alone, so a second Tree in the same process uses the same folder and empties
    // it when constructed.
    std::string root = testing::TempDir() + "ombrix-mods-edge-" + std::to_string(getpid());
    std::string base = root + "/", game = root + "/mods/4F4D0170.3";
    Tree()
    {
        remove_tree(root);
        mkdirs(game);
    }
    ~Tree() { remove_tree(root); }
    std::vector<std::string> prepare(const std::vector<const char *> &words, std::string *log = nullptr)
    {
        int fd = open(OMBRIX_GUEST_MODS_ISO, O_RDONLY);
        // EXPECT rather than ASSERT, which can't be used in a function that returns a value.
        EXPECT_GE(fd, 0);
        bool ok = false;
        std::string err = capture_stderr([&] {
            ok = nc_win_mods_prepare(base.c_str(), base.c_str(), fd, words.data(), (int)words.size());
        });
        close(fd);
        if (log)
            *log = err;
        // The manifest is read only when the preparation reports success, so one from an earlier
        // call can't be taken for a new one.
        return ok ? split_lines(host_read(base + "mods_run.txt")) : std::vector<std::string>{};
    }
};

// Builds one plain IPS record: offset 0x10 with "abcdef" gives 00 00 10, 00 06 and the six
// letters, eleven bytes in all.
std::string ips_record(uint32_t offset, const std::string &bytes)
{
    std::string r = {(char)(offset >> 16), (char)(offset >> 8), (char)offset, (char)(bytes.size() >> 8),
                     (char)bytes.size()};
    return r + bytes;
}

// The manifest line expected for bytes at a guest address, such as "0x00011000: 41 42". The
// four-byte buffer holds a space, two digits and the terminator.
std::string patch_line(const char *kind, const char *mod, uint32_t va, const std::vector<uint8_t> &bytes)
{
    std::string s = std::string(kind) + "\tdefault.xbe\t" + mod + "\t0x" + hex8(va) + ":";
    for (uint8_t b : bytes) {
        char t[4];
        snprintf(t, sizeof t, " %02X", b);
        s += t;
    }
    return s;
}

}  // namespace

TEST(WinMods, IpsRecordsBecomeGuestAddressLines)
{
    Program prog = program();
    const HleXbeInfo &h = prog.info;
    uint32_t hsize = h.size_of_headers, raw0 = h.sections[0].raw_address, va0 = h.sections[0].virtual_address;
    ASSERT_LT(hsize, raw0);   // the bytes between the headers and the first section map nowhere
    Tree t;
    // A length of 0 marks a run: the next two bytes are its count, here 0x28 = 40, and the last is
    // the byte to repeat. The record's offset is put in front below.
    std::string rle = {0, 0, 0, 0x28, 0x7A};   // 40 bytes of 0x7A
    // Four records: the start of the headers, a run at the first section's start, the last two
    // header bytes, and two bytes that straddle the section's start. The fifth stands after "EOF"
    // and must be ignored.
    host_write(t.game + "/Big.ips", "PATCH" + ips_record(0, "ABCD") + std::string{(char)(raw0 >> 16), (char)(raw0 >> 8),
                                                                                  (char)raw0} + rle +
                                         ips_record(hsize - 2, std::string(2, 'h')) +
                                         ips_record(raw0 - 1, "xy") + "EOF" + ips_record(0, "after EOF"));
    host_write(t.game + "/empty.ips", "PATCHEOF");
    // The capital extension is accepted, so the file is listed as a mod; its content is what
    // fails.
    host_write(t.game + "/Junk.IPS", "NOT AN IPS FILE");
    // The header promises six bytes, but seven bytes of the record leave only "ab" after the five
    // header bytes, so the record doesn't count.
    host_write(t.game + "/cut.ips", "PATCH" + ips_record(0x10, "abcdef").substr(0, 7));   // data cut short
    std::string log;
    std::vector<std::string> lines = t.prepare({"mod=big", "mod=junk"}, &log);
    std::vector<uint8_t> z(40, 0x7A);
    // Header offsets become base + offset, section offsets go through the section's virtual
    // address. A line carries at most 32 bytes, so the run of 40 is split into 32 and 8, the
    // second starting 32 higher.
    std::vector<std::string> want = {
        patch_line("patch", "Big", h.base, {'A', 'B', 'C', 'D'}),
        patch_line("patch", "Big", va0, std::vector<uint8_t>(z.begin(), z.begin() + 32)),
        patch_line("patch", "Big", va0 + 32, std::vector<uint8_t>(8, 0x7A)),
        patch_line("patch", "Big", h.base + hsize - 2, {'h', 'h'}),
        patch_line("patch", "Big", va0, {'y'}),   // 'x' at raw0 - 1 maps nowhere
    };
    EXPECT_EQ(lines, want);
    EXPECT_NE(log.find("4F4D0170.3 patch Big.ips (4 records): on"), std::string::npos) << log;
    EXPECT_NE(log.find("4F4D0170.3 patch cut.ips (0 records): off (mod=cut turns it on)"), std::string::npos) << log;
    EXPECT_NE(log.find("4F4D0170.3 patch empty.ips (0 records): off (mod=empty turns it on)"), std::string::npos) << log;
    EXPECT_NE(log.find("/Junk.IPS: not an IPS patch"), std::string::npos) << log;
    // A file that isn't a patch counts as -1 records, apart from the 0 of a valid empty one. It is
    // still "on" because the words asked for it.
    EXPECT_NE(log.find("4F4D0170.3 patch Junk.ips (-1 records): on"), std::string::npos) << log;
}

TEST(WinMods, ModsCheatsAndRefreshFromTheFolders)
{
    Tree t;
    mkdirs(t.game + "/Alpha/files");
    mkdirs(t.game + "/beta");
    mkdirs(t.game + "/.hidden");
    host_write(t.game + "/Alpha/files/default.xbe", "a");
    // After a section header every line belongs to that section, so "name: late" becomes a patch
    // line and doesn't rename the mod.
    host_write(t.game + "/Alpha/mod.txt", "refresh: 100\n[default.xbe]\n0x11000: 90\nname: late\n");
    // The tab makes the section's name unusable in the manifest, so the patch under it is dropped.
    // The refresh rate above it still counts, and its 120 is what remains next to Alpha's 100.
    host_write(t.game + "/beta/mod.txt", "name: Beta\nrefresh: 120\n[bad\tsection]\n0x11000: 91\n");
    mkdirs(t.root + "/mods/4F4D0170/gamma");         // every version's folder
    host_write(t.root + "/mods/4F4D0170/gamma/mod.txt", "[default.xbe]\n0x11001: 92\n");
    host_write(t.root + "/mods/4F4D0170/ALPHA.ips", "PATCHEOF");   // a name found before: not a second mod
    // Seventy codes, addresses 0x1000 to 0x1069 with the digits counted in decimal. A cheat keeps
    // 64 of them, so the last one kept is 0x1063.
    std::string cheats = "[Many]\n";
    for (int i = 0; i < 70; i++)
        cheats += "w8 0x" + std::to_string(1000 + i) + " 1\n";
    // A cheat without a name is left out together with its code. Spaces around a name are trimmed,
    // and a cheat with only a note is still listed.
    cheats += "[]\nw8 0 0\n[ Empty ]\nnote: shown on the mods screen\n";
    host_write(t.game + "/cheats.txt", cheats);
    std::string log;
    std::vector<std::string> lines = t.prepare({"mod=*", "cheat=EMPTY"}, &log);
    // One file, two patch lines of Alpha, one of gamma, the refresh rate, Many with its 64 codes,
    // and Empty. The lines are indexed below, so a wrong count ends the test here.
    ASSERT_EQ(lines.size(), 1u + 2u + 1u + 1u + 65u + 1u) << log;
    EXPECT_EQ(lines[0], "file\tdefault.xbe\t" + t.game + "/Alpha/files/default.xbe");
    EXPECT_EQ(lines[1], "patch\tdefault.xbe\tAlpha\t0x11000: 90");
    EXPECT_EQ(lines[2], "patch\tdefault.xbe\tAlpha\tname: late");
    EXPECT_EQ(lines[3], "patch\tdefault.xbe\tgamma\t0x11001: 92");
    EXPECT_EQ(lines[4], "refresh\t120");
    EXPECT_EQ(lines[5], "cheat\t0\t0\tMany");
    EXPECT_EQ(lines[5 + 64], "code\tw8 0x1063 1");   // the 64th of 70
    EXPECT_EQ(lines.back(), "cheat\t1\t0\tEmpty");
    EXPECT_NE(log.find("4F4D0170.3 mod beta (\"Beta\"): on"), std::string::npos) << log;
    // The hidden folder and the second "alpha" aren't counted, which leaves Alpha, beta and gamma.
    EXPECT_NE(log.find("4F4D0170.3: 3 of 3 mods on, 2 cheats"), std::string::npos) << log;

    // Nothing to do: no mods and no folder of this version.
    Tree none;
    // The constructor has just made this version's folder, so it is taken away again to leave
    // nothing to find.
    remove_tree(none.root + "/mods");
    EXPECT_TRUE(none.prepare({}, &log).empty());
    EXPECT_NE(log.find("4F4D0170.3: no mods or cheats"), std::string::npos);
}

TEST(WinMods, ManagerPatchRules)
{
    Program prog = program();
    const HleXbeInfo &h = prog.info;
    const HleXbeSection &s0 = h.sections[0];
    std::string dir = testing::TempDir() + "ombrix-mods-mgr-" + std::to_string(getpid());
    mkdirs(dir);
    host_write(dir + "/new.txt", "new file");
    uint32_t v = s0.virtual_address;
    // Works for addresses in the first section only, as it converts with that section's start.
    auto b = [&](uint32_t va) {   // the program's byte at va, as two hex digits
        char t[4];
        snprintf(t, sizeof t, "%02X", prog.bytes[va - s0.virtual_address + s0.raw_address]);
        return std::string(t);
    };
    // The lines take effect in order. The first patch turns the original byte into 01, the second
    // still expects the original and is skipped, and the third finds 01 and writes 03. Further
    // down, four bytes start two before the end of the section's data, two old bytes face one new
    // byte, a file comes after the patches, and an "end" has no "if". Each of these is refused
    // with its own message, and the rest still applies.
    std::string manifest = "refresh\t240\n"
                           "file\tfolder\\new.txt\t" + dir + "/new.txt\n"
                           "file\tmissing.txt\t" + dir + "/missing.txt\n"
                           "patch\tdefault.xbe\tm\t0x" + hex8(v) + ": " + b(v) + " -> 01\n"
                           "patch\tdefault.xbe\tm\t0x" + hex8(v) + ": " + b(v) + " -> 02\n"   // sees the 01
                           "patch\tdefault.xbe\tm\t0x" + hex8(v) + ": 01 -> 03 # comment\n"
                           "patch\tdefault.xbe\tm\t0" + std::to_string(0) + "x: 01\n"
                           "patch\tdefault.xbe\tm\t0x" + hex8(v + s0.raw_size - 2) + ": 00 00 00 00\n"
                           "patch\tdefault.xbe\tm\t0x" + hex8(h.base + 0x10) + ":0304\n"
                           "patch\tnothere.xbe\tm\t0x" + hex8(v) + ": 00\n"
                           "patch\tdefault.xbe\tm\t0x" + hex8(v) + ": 00 11 -> 22\n"
                           "file\tlate.txt\t" + dir + "/new.txt\n"
                           "cheat\t1\t0\tfirst\n"
                           "code\tw8 0x1000 1\n"
                           "code\tend\n";
    host_write(dir + "/run.txt", manifest);
    int fd = open(OMBRIX_GUEST_MODS_ISO, O_RDONLY);
    NcDisc disc;
    ASSERT_TRUE(nc_disc_open(&disc, fd));
    // The tests before this one may have left a manifest set, so the state is cleared before its
    // own is named.
    nc_mods_reset();
    nc_mods_set_manifest((dir + "/run.txt").c_str());
    std::string log = capture_stderr([&] { nc_mods_install(&disc); });
    // Looks for a whole log line, from the prefix to the line feed, so a longer message that
    // merely begins the same doesn't count.
    auto has = [&](const std::string &text) { return log.find("Morvo-native-mods: " + text + "\n") != std::string::npos; };
    EXPECT_TRUE(has("vblank at 240 Hz for a 60 Hz mode")) << log;
    EXPECT_TRUE(has("file missing.txt from " + dir + "/missing.txt: can't be used")) << log;
    EXPECT_TRUE(has("file late.txt from " + dir + "/new.txt: can't be used")) << log;
    // The log writes addresses in small letters without 0x, unlike the capitals of hex8().
    char at[16];
    snprintf(at, sizeof at, "%08x", v);
    EXPECT_TRUE(has(std::string("m: [default.xbe] ") + at + ": 1 bytes")) << log;
    EXPECT_TRUE(has(std::string("m: [default.xbe] ") + at + ": other bytes there, skipped")) << log;   // 2nd
    EXPECT_TRUE(has("m: [default.xbe] \"00x: 01\": not a patch")) << log;
    snprintf(at, sizeof at, "%08x", v + s0.raw_size - 2);
    EXPECT_TRUE(has(std::string("m: [default.xbe] ") + at + ": not in the XBE's file")) << log;
    EXPECT_TRUE(has("m: [nothere.xbe] isn't an XBE on the disc")) << log;
    snprintf(at, sizeof at, "%08x", h.base + 0x10);
    EXPECT_TRUE(has(std::string("m: [default.xbe] ") + at + ": 2 bytes")) << log;
    EXPECT_TRUE(has("m: [default.xbe] \"0x" + hex8(v) + ": 00 11 -> 22\": not a patch")) << log;
    EXPECT_TRUE(has("cheat first: \"end\": no if to close")) << log;
    // Only folder\new.txt is laid over the disc, since the missing and the late file were refused.
    // The bad code line is the lone "end".
    EXPECT_TRUE(has("1 files over the disc; 1 cheats (1 on), 2 code lines (1 bad)")) << log;
    // What reads of the disc give now: the file laid over, and the program's bytes patched twice.
    NcDiscFile f;
    // The name is found although its case differs from the manifest's.
    ASSERT_TRUE(nc_disc_find(&disc, "folder\\NEW.TXT", &f));
    char text[9] = {};
    ASSERT_TRUE(nc_disc_read(&disc, &f, 0, text, 8));
    EXPECT_STREQ(text, "new file");
    ASSERT_TRUE(nc_disc_find(&disc, "default.xbe", &f));
    uint8_t byte = 0, head[2] = {};
    // The section's raw address is the file offset of the guest address v, so this reads the byte
    // patched to 01 and then to 03.
    ASSERT_TRUE(nc_disc_read(&disc, &f, s0.raw_address, &byte, 1));
    EXPECT_EQ(byte, 3);
    ASSERT_TRUE(nc_disc_read(&disc, &f, 0x10, head, 2));
    EXPECT_EQ(head[0], 3);   // a header-area patch lands at its offset from the base
    EXPECT_EQ(head[1], 4);
    nc_disc_close(&disc);
    // The mods' state isn't tied to the disc just closed, so it is cleared for whatever test runs
    // next.
    nc_mods_reset();
    remove_tree(dir);
}
