// Folder listings on the hard disk and the disc, volume figures, controls, device and link objects and the
// refurbishment record, called as a title calls them.
#include "native/kernel/io_dir.h"

#include <set>
#include <sys/statvfs.h>

#include "native/compat/compat.h"
#include "native/core/disc.h"
#include "native/kernel/ke_time.h"
#include "tests/native/kernel/io_export_fixture.h"
#include "tests/support/spawn.h"

// One directory record as read back from guest memory. After a failed call only status is filled
// and the rest stays zero or empty.
struct Listed {
    uint32_t status;
    std::string name;
    uint64_t size, alloc;
    uint32_t attributes, index;
};

// The helpers share one status block, one input buffer and one output buffer in guest memory, so a
// result must be read before the next call overwrites it.
struct IoDir : IoFixture {
    // One NtQueryDirectoryFile call; mask null = none given.
    Listed list(uint32_t h, const char *mask, bool restart = false, uint32_t length = 0x1000)
    {
        // The marker shows whether this call wrote a status, so a success left by an earlier call
        // cannot be mistaken for a new one.
        put32(IO_IOSB_VA, 0xEEEEEEEE);
        Listed l = {};
        l.status = call("NtQueryDirectoryFile", {h, 0, 0, 0, IO_IOSB_VA, IO_OUT_VA, length, 1,
                                                 mask ? str(mask) : 0u, restart ? 1u : 0u});
        if (l.status == 0) {
            l.index = get32(IO_OUT_VA + 4);
            l.size = get64(IO_OUT_VA + 40);
            l.alloc = get64(IO_OUT_VA + 48);
            l.attributes = get32(IO_OUT_VA + 56);
            // The name follows the 64-byte fixed part and is not terminated; its length is at
            // offset 60. For "a.sav" the call reports 64 + 5 = 69 bytes.
            l.name = guest_bytes(IO_OUT_VA + 64, get32(IO_OUT_VA + 60));
            EXPECT_EQ(get32(IO_IOSB_VA + 4), 64 + l.name.size());
            // The time is a constant, not the host file's own.
            EXPECT_EQ(get64(IO_OUT_VA + 24), NC_IO_FIXED_TIME);
        }
        return l;
    }
    // Every name a mask yields from a fresh scan, then the status that ended it.
    std::set<std::string> names(uint32_t h, const char *mask, uint32_t *end = nullptr)
    {
        std::set<std::string> out;
        Listed l = list(h, mask, true);
        // Only the first call restarts the scan. Repeating the mask continues it, so the loop
        // moves on by one entry per call until a status other than 0 ends it. An error ends it
        // too, which is why callers can ask for that status.
        for (; l.status == 0; l = list(h, mask))
            out.insert(l.name);
        if (end)
            *end = l.status;
        return out;
    }
    // A volume record of a class for an open handle.
    uint32_t volume(uint32_t h, uint32_t cls, uint32_t length = 64)
    {
        // Classes have different record layouts, so the offsets a test reads depend on cls. The
        // default length of 64 is large enough for the classes read here.
        return call("NtQueryVolumeInformationFile", {h, IO_IOSB_VA, IO_OUT_VA, length, cls});
    }
    uint32_t control(uint32_t h, uint32_t code, uint32_t in_len, uint32_t out_len)
    {
        // The marker makes sure that a length checked afterwards was written by this call.
        put32(IO_IOSB_VA + 4, 0xEEEEEEEE);
        return call("NtDeviceIoControlFile", {h, 0, 0, 0, IO_IOSB_VA, code, IO_IN_VA, in_len, IO_OUT_VA, out_len});
    }
};

TEST_F(IoDir, HostListingFollowsMasksScansAndRestarts)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(part(1, "/UDATA").c_str(), 0755), 0);
    host_write(part(1, "/UDATA/a.sav"), std::string(5000, 'a'));
    host_write(part(1, "/UDATA/b.SAV"), "b");
    host_write(part(1, "/UDATA/c.txt"), "c");
    ASSERT_EQ(mkdir(part(1, "/UDATA/sub").c_str(), 0755), 0);
    // The folder was made as UDATA and is opened as udata: the path lookup ignores case on the
    // host as well.
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\udata", IO_READ, 1, IO_DIR | IO_SYNC);

    uint32_t end;
    EXPECT_EQ(names(h, "*.sav", &end), (std::set<std::string>{"a.sav", "b.SAV"}));
    // A scan that returned something ends with this status, while one that never matched, as with
    // *.xyz, ends with the other one below.
    EXPECT_EQ(end, 0x80000006u);
    EXPECT_EQ(get32(IO_IOSB_VA), 0x80000006u);
    EXPECT_TRUE(names(h, "*.xyz", &end).empty());
    EXPECT_EQ(end, 0xC000000Fu);

    // Record fields: a 5000-byte file, a folder.
    Listed l = list(h, "a.SAV", true);
    EXPECT_EQ(l.status, 0u);
    EXPECT_EQ(l.size, 5000u);
    // This is the space taken up, in whole blocks, not the length: 5000 bytes occupy 8192.
    EXPECT_EQ(l.alloc, 8192u);
    EXPECT_EQ(l.attributes, 0x80u);
    l = list(h, "SUB", true);
    EXPECT_EQ(l.attributes, 0x10u);
    EXPECT_EQ(l.size, 0u);

    // The same mask continues, another restarts, no mask with RestartScan restarts the stored one.
    Listed first = list(h, "*", true), second = list(h, "*");
    EXPECT_NE(first.name, second.name);
    EXPECT_EQ(list(h, "?.txt").name, "c.txt");
    EXPECT_EQ(list(h, nullptr, true).name, "c.txt");
    // No mask and no restart continues the stored ?.txt scan, whose single match has just been
    // returned.
    EXPECT_EQ(list(h, nullptr).status, 0x80000006u);

    // A buffer too small for the name: refused, and the entry counts as returned.
    Listed a = list(h, "*", true, 64);
    EXPECT_EQ(a.status, 0xC0000023u);
    Listed b = list(h, "*");
    EXPECT_EQ(b.status, 0u);
    // Indexes count from 0; the refused entry used up 0, so this one is 1.
    EXPECT_EQ(b.index, 1u);
}

TEST_F(IoDir, WildcardsMatchWithoutRegardToCase)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    for (const char *name : {"save1.dat", "Save2.DAT", "x", "notes.txt", "a.b.c", "saved"})
        host_write(part(1, std::string("/") + name), "1");
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1", IO_READ, 1, IO_DIR | IO_SYNC);
    struct Case {
        const char *mask;
        std::set<std::string> want;
    } cases[] = {
        {"*", {"save1.dat", "Save2.DAT", "x", "notes.txt", "a.b.c", "saved"}},
        {"save?.dat", {"save1.dat", "Save2.DAT"}},
        {"*.*", {"save1.dat", "Save2.DAT", "notes.txt", "a.b.c"}},
        {"?", {"x"}},
        {"*.c", {"a.b.c"}},
        {"s*d*", {"save1.dat", "Save2.DAT", "saved"}},
        {"save", {}},
        {"**t", {"save1.dat", "Save2.DAT", "notes.txt"}},
    };
    // A mask must cover the whole name, so "save" finds nothing, not even "saved". A dot in it
    // needs a real dot: "*.*" leaves out "x" and "saved". A star may run across dots, as "*.c"
    // does in a.b.c, may stand for nothing, and two in a row act as one.
    for (const Case &c : cases)
        EXPECT_EQ(names(h, c.mask), c.want) << c.mask;
}

TEST_F(IoDir, DiscListingMergesTheOverlay)
{
    std::string tree = top + "/disc";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/Media").c_str(), 0755), 0);
    host_write(tree + "/Media/intro.xmv", std::string(100, 'i'));
    host_write(tree + "/Media/logo.bmp", std::string(3000, 'l'));
    host_write(top + "/new-intro", std::string(777, 'n'));
    host_write(top + "/extra", std::string(5, 'e'));
    // The listing is read from a real disc image, built here from the host folder by the image
    // tool.
    ASSERT_EQ(spawn_capture(MKXDVDFS_PATH, {tree, top + "/disc.iso"}), 0);
    NcDisc disc;
    ASSERT_TRUE(nc_disc_open(&disc, nc_open((top + "/disc.iso").c_str(), O_RDONLY)));
    // The path differs in case from the one on the disc, yet must replace that file, so the
    // listing shows 777 bytes instead of 100. The next call adds a file the disc does not have.
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "media/INTRO.xmv", (top + "/new-intro").c_str()));
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "Media/extra.bin", (top + "/extra").c_str()));
    // The overlay is sealed after the last file is added and before the kernel gets the disc.
    nc_disc_overlay_seal(&disc);
    k->disc = &disc;

    uint32_t h = open_ok("\\Device\\CdRom0\\Media", IO_READ, 1, IO_DIR | IO_SYNC);
    std::set<std::string> seen;
    for (Listed l = list(h, "*", true); l.status == 0; l = list(h, "*")) {
        seen.insert(l.name);
        EXPECT_EQ(l.attributes, 0x01u) << l.name;
        if (l.name == "intro.xmv") {
            EXPECT_EQ(l.size, 777u);
        }
        if (l.name == "logo.bmp") {
            // 3000 bytes take two sectors of 2048.
            EXPECT_EQ(l.alloc, 4096u);
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"intro.xmv", "logo.bmp", "extra.bin"}));

    uint32_t root = open_ok("\\Device\\CdRom0", IO_READ, 1, IO_SYNC);
    Listed media = list(root, "MEDIA", true);
    EXPECT_EQ(media.status, 0u);
    EXPECT_EQ(media.attributes, 0x10u);
    ASSERT_EQ(volume(root, 3), 0u);
    // The total is in 2048-byte sectors and stays this large although the image holds only a few
    // small files. A disc has nothing free, hence the 0 after it.
    EXPECT_EQ(get64(IO_OUT_VA), 3670016u);
    EXPECT_EQ(get64(IO_OUT_VA + 8), 0u);
    EXPECT_EQ(get32(IO_OUT_VA + 16), 1u);
    EXPECT_EQ(get32(IO_OUT_VA + 20), 2048u);
    ASSERT_EQ(volume(h, 5), 0u);
    EXPECT_EQ(guest_bytes(IO_OUT_VA + 12, 4), "GDFX");
    ASSERT_EQ(volume(h, 1), 0u);
    EXPECT_EQ(get32(IO_OUT_VA + 8), 0x12345678u);
    // The handles are closed while the disc is still open. The kernel's pointer goes next, because
    // disc is a local variable that ends with this test.
    close_handle(h);
    close_handle(root);
    k->disc = nullptr;
    nc_disc_close(&disc);
}

TEST_F(IoDir, ListingRefusesFilesAndOtherClasses)
{
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\f.bin");
    // The mask is fine here; the call is refused because the handle belongs to a file, not a
    // folder.
    EXPECT_EQ(list(h, "*").status, 0xC0000010u);
    uint32_t d = open_ok("\\Device\\Harddisk0\\Partition1", IO_READ, 1, IO_DIR | IO_SYNC);
    EXPECT_EQ(call("NtQueryDirectoryFile", {d, 0, 0, 0, IO_IOSB_VA, IO_OUT_VA, 0x1000, 2, 0, 0}), 0xC0000003u);
    EXPECT_EQ(list(d, std::string(200, '*').c_str()).status, 0xC000000Du);   // a mask too long: refused
    EXPECT_EQ(list(0x1234, "*").status, 0xC0000008u);
}

TEST_F(IoDir, VolumeFiguresOfTheDiscAndTheHardDisk)
{
    uint32_t p1 = open_ok("\\Device\\Harddisk0\\Partition1", IO_READ, 1, IO_DIR | IO_SYNC);
    // The free figure is also bounded by the host's free space, in the same 16 KiB units; other programs
    // and this test's own writes change that, so each figure is read between two equal readings of it.
    auto host_units = [&] {
        struct statvfs sv;
        // Host blocks are counted as 4096 bytes, so four make one 16 KiB unit: 1000 free blocks
        // are 250 units. If the host query fails the figure is 0.
        return nc_statvfs(part(1).c_str(), &sv) == 0 ? (uint64_t)sv.f_bavail * 4096 / 16384 : 0;
    };
    uint64_t host = 0;
    // Repeats the query until the host's free space is the same before and after it. A failed call
    // ends the loop at once, since waiting would not cure it. Afterwards host holds the limit that
    // applied to the record now in the output buffer.
    auto figures = [&](uint32_t cls) {
        uint32_t status = 0;
        wait_until(
            [&] {
                uint64_t before = host_units();
                status = volume(p1, cls);
                host = host_units();
                return status != 0 || before == host;
            },
            TEST_HANG_MS, 1000);
        return status;
    };
    ASSERT_EQ(figures(3), 0u);
    // The division leaves half a cluster over, which is dropped.
    EXPECT_EQ(get64(IO_OUT_VA), 312501u);   // 5120024576 / 16384 with no cluster size known
    EXPECT_EQ(get64(IO_OUT_VA + 8), std::min<uint64_t>(312501, host));
    // 32 sectors of 512 bytes make up the 16 KiB unit used above.
    EXPECT_EQ(get32(IO_OUT_VA + 16), 32u);
    EXPECT_EQ(get32(IO_OUT_VA + 20), 512u);
    EXPECT_EQ(get32(IO_IOSB_VA + 4), 24u);

    // 40000 bytes take three 16 KiB clusters; the walk is reused for 2 s of guest time.
    host_write(part(1, "/big"), std::string(40000, 'x'));
    // The new file does not show yet, because the use counted for the previous query is still
    // valid. The figure is therefore the same as before the write.
    ASSERT_EQ(figures(7), 0u);
    EXPECT_EQ(get64(IO_OUT_VA + 8), std::min<uint64_t>(312501, host));
    uint64_t boot, offset, now;
    nc_ke_state(&boot, &offset, &now);
    // Only the current time moves, by 2.1 s, just past the life of the stored count; the other two
    // values go back as they were read.
    nc_ke_state_set(boot, offset, now + 2100000000ull);
    ASSERT_EQ(figures(7), 0u);
    EXPECT_EQ(get64(IO_OUT_VA + 8), std::min<uint64_t>(312501 - 3, host));
    // This class gives the free space twice, at 8 and at 16, and both must be the same.
    EXPECT_EQ(get64(IO_OUT_VA + 16), get64(IO_OUT_VA + 8));

    ASSERT_EQ(volume(p1, 5), 0u);
    EXPECT_EQ(guest_bytes(IO_OUT_VA + 12, 4), "FATX");
    EXPECT_EQ(get32(IO_OUT_VA + 4), 42u);
    ASSERT_EQ(volume(p1, 4), 0u);
    EXPECT_EQ(get32(IO_OUT_VA), 7u);
    ASSERT_EQ(volume(p1, 1), 0u);
    EXPECT_EQ(get32(IO_OUT_VA + 8), 0x5678ABCDu);
    EXPECT_EQ(volume(p1, 2), 0xC0000003u);
    EXPECT_EQ(volume(p1, 3, 20), 0xC0000023u);   // a buffer shorter than the record is refused

    // A cache partition whose raw header says 64-sector clusters.
    uint8_t head[12] = {'F', 'A', 'T', 'X', 0, 0, 0, 0, 64, 0, 0, 0};
    // Bytes 8 to 11 hold the cluster size in sectors, little-endian. 64 sectors of 512 bytes are
    // 32768, so the partition of 786432000 bytes has 24000 clusters. The header is written before
    // the partition is opened and asked.
    ASSERT_TRUE(nc_io_raw_io(3, 0, head, sizeof head, true));
    uint32_t p3 = open_ok("\\Device\\Harddisk0\\Partition3", IO_READ, 1, IO_DIR | IO_SYNC);
    ASSERT_EQ(volume(p3, 3), 0u);
    EXPECT_EQ(get64(IO_OUT_VA), 786432000u / 32768);
    EXPECT_EQ(get32(IO_OUT_VA + 16), 64u);

    // Through the file object.
    uint32_t body = nc_ob_lookup(k, p1, nullptr);
    // This export takes the object's address instead of a handle and reports the length through a
    // pointer of its own.
    put32(IO_WORD_VA, 0);
    EXPECT_EQ(call("IoQueryVolumeInformation", {body, 3, 64, IO_OUT_VA, IO_WORD_VA}), 0u);
    EXPECT_EQ(get32(IO_WORD_VA), 24u);
    EXPECT_EQ(get64(IO_OUT_VA), 312501u);
    // The output buffer is mapped memory but no file object, so it must be refused like a bad
    // handle.
    EXPECT_EQ(call("IoQueryVolumeInformation", {IO_OUT_VA, 3, 64, IO_OUT_VA, 0}), 0xC0000008u);
}

TEST_F(IoDir, DiskControlsOfPartitions)
{
    uint32_t p3 = open_ok("\\Device\\Harddisk0\\Partition3", IO_READ, 1, IO_DIR | IO_SYNC);
    // The record takes 24 bytes; 16 are refused and exactly 24 are enough.
    EXPECT_EQ(control(p3, 0x70000, 0, 16), 0xC0000023u);
    EXPECT_EQ(control(p3, 0x70000, 0, 24), 0u);
    EXPECT_EQ(get32(IO_IOSB_VA + 4), 24u);
    // This count times the 512-byte sector is 8004132864, the size that Partition0 reports for the
    // whole disk below.
    EXPECT_EQ(get64(IO_OUT_VA), 15633072u);
    EXPECT_EQ(get32(IO_OUT_VA + 8), 12u);
    EXPECT_EQ(get32(IO_OUT_VA + 20), 512u);
    EXPECT_EQ(control(p3, 0x74004, 0, 32), 0u);
    // The start is given twice and must agree: 524288 bytes here and 1024 sectors of 512 bytes at
    // offset 16.
    EXPECT_EQ(get64(IO_OUT_VA), 524288u);
    EXPECT_EQ(get64(IO_OUT_VA + 8), 786432000u);
    EXPECT_EQ(get32(IO_OUT_VA + 16), 1024u);
    EXPECT_EQ(get32(IO_OUT_VA + 20), 3u);
    // The expected string needs its explicit length, as it begins with a zero byte.
    EXPECT_EQ(guest_bytes(IO_OUT_VA + 24, 4), std::string("\0\0\1\0", 4));
    EXPECT_EQ(control(p3, 0x74008, 0, 32), 0xC0000010u);

    uint32_t p0 = open_ok("\\Device\\Harddisk0\\Partition0", IO_READ, 1, IO_SYNC);
    EXPECT_EQ(control(p0, 0x74004, 0, 32), 0u);
    EXPECT_EQ(get64(IO_OUT_VA + 8), 8004132864u);
    // Partitions past the disk's table have no row: refused, never read past it.
    uint32_t p7 = open_ok("\\Device\\Harddisk0\\Partition7", IO_READ, 1, IO_DIR | IO_SYNC);
    EXPECT_EQ(control(p7, 0x74004, 0, 32), 0xC0000010u);

    // These three codes succeed with no buffers at all.
    for (uint32_t code : {0x90018u, 0x9001Cu, 0x90020u})
        EXPECT_EQ(control(p3, code, 0, 0), 0u);
    EXPECT_EQ(control(p3, 0x12345, 0, 0), 0xC0000010u);
    // A refusal is written to the status block too, not just returned.
    EXPECT_EQ(get32(IO_IOSB_VA), 0xC0000010u);
    EXPECT_EQ(control(0x4444, 0x70000, 0, 24), 0xC0000010u);   // no file: no disk control
}

TEST_F(IoDir, ScsiPassThroughAndDeviceRequestsFillZeros)
{
    uint32_t p0 = open_ok("\\Device\\Harddisk0\\Partition0", IO_READ, 1, IO_SYNC);
    put_bytes(IO_OUT_VA, std::string(600, 'q'));
    put_bytes(IO_IN_VA, std::string(44, 'r'));
    // These fields have to be written after the filler, which covers the whole 44-byte request:
    // the data length at 12, then the data address at 20.
    put32(IO_IN_VA + 12, 512);
    put32(IO_IN_VA + 20, IO_OUT_VA);
    EXPECT_EQ(control(p0, 0x4D014, 44, 0), 0u);
    // Only the 512 bytes asked for become zero; the 88 behind them keep their filler.
    EXPECT_EQ(guest_bytes(IO_OUT_VA, 600), std::string(512, 0) + std::string(88, 'q'));
    // Byte 2 of the request held filler as well, and must come back as 0.
    EXPECT_EQ(guest_bytes(IO_IN_VA + 2, 1), std::string(1, 0));
    // A data length reaching unmapped memory stops at the first unmapped page.
    put32(IO_IN_VA + 12, 0xFFFFFFFF);
    put32(IO_IN_VA + 20, KF_CODE_VA + 0x1F000);
    EXPECT_EQ(control(p0, 0x4D014, 44, 0), 0u);

    put_bytes(IO_OUT_VA, std::string(16, 'q'));
    put32(IO_WORD_VA, 99);
    EXPECT_EQ(call("IoSynchronousDeviceIoControlRequest", {0x2D0C, 0, 0, 0, IO_OUT_VA, 8, IO_WORD_VA, 0}), 0u);
    // The output length is 8, so the second half of the 16 bytes stays. The returned count changes
    // from 99 to 0 although the buffer was cleared.
    EXPECT_EQ(guest_bytes(IO_OUT_VA, 16), std::string(8, 0) + std::string(8, 'q'));
    EXPECT_EQ(get32(IO_WORD_VA), 0u);
}

TEST_F(IoDir, DeviceObjectsByName)
{
    EXPECT_EQ(call("ObReferenceObjectByName", {str("\\Device\\CdRom0"), 0, 0, 0, IO_WORD_VA}), 0u);
    uint32_t cd = get32(IO_WORD_VA);
    EXPECT_EQ(call("ObReferenceObjectByName", {str("\\device\\cdrom0"), 0, 0, 0, IO_WORD_VA}), 0u);
    // Asking again in another case gives the same object, not a second one for the same device.
    EXPECT_EQ(get32(IO_WORD_VA), cd);
    EXPECT_EQ(get32(cd) & 0xFFFF, 3u);
    EXPECT_EQ(get32(cd + 28) & 0xFF, 2u);
    // The word points at itself, as the head of an empty list does.
    EXPECT_EQ(get32(cd + 44), cd + 44);
    // Only a device itself can be referenced: a path below it, an unassigned drive letter and a
    // 600-character name are all reported as not found.
    EXPECT_EQ(call("ObReferenceObjectByName", {str("\\Device\\CdRom0\\x"), 0, 0, 0, IO_WORD_VA}), 0xC0000034u);
    EXPECT_EQ(call("ObReferenceObjectByName", {str("\\??\\Q:\\x"), 0, 0, 0, IO_WORD_VA}), 0xC0000034u);
    EXPECT_EQ(call("ObReferenceObjectByName", {str(std::string(600, 'a')), 0, 0, 0, IO_WORD_VA}), 0xC0000034u);
    EXPECT_EQ(call("ObReferenceObjectByName", {str("\\Device\\Harddisk0\\Partition2"), 0, 0, 0, IO_WORD_VA}), 0u);
    EXPECT_EQ(get32(get32(IO_WORD_VA) + 28) & 0xFF, 7u);

    uint32_t driver = 0x12340;
    EXPECT_EQ(call("IoCreateDevice", {driver, 20, str("\\Device\\MyPad"), 0x22, 0, IO_WORD_VA}), 0u);
    uint32_t pad = get32(IO_WORD_VA);
    // The upper half of the first word is the object's size: a 72-byte body plus the 20-byte
    // extension rounded up to 32, so 104.
    EXPECT_EQ(get32(pad) >> 16, 72u + 32u);   // the extension taken up to 16 bytes
    EXPECT_EQ(get32(pad + 8), driver);
    // The extension begins directly behind the body.
    EXPECT_EQ(get32(pad + 24), pad + 72);
    // Names are compared without case, so this one is taken already.
    EXPECT_EQ(call("IoCreateDevice", {driver, 0, str("\\DEVICE\\mypad"), 0x22, 0, IO_WORD_VA}), 0xC0000035u);
    EXPECT_EQ(call("ObReferenceObjectByName", {str("\\Device\\MYPAD"), 0, 0, 0, IO_WORD_VA}), 0u);
    EXPECT_EQ(get32(IO_WORD_VA), pad);
    // Deleting the device must also release its name, as the lookup after it shows.
    call("IoDeleteDevice", {pad});
    EXPECT_EQ(call("ObReferenceObjectByName", {str("\\Device\\MyPad"), 0, 0, 0, IO_WORD_VA}), 0xC0000034u);
    EXPECT_EQ(call("IoCreateDevice", {0, 0, 0, 0x22, 0, IO_WORD_VA}), 0u);   // unnamed
    // Without an extension the pointer is null rather than an address behind the body.
    EXPECT_EQ(get32(get32(IO_WORD_VA) + 24), 0u);
    // Adding the 72-byte body to this size in 32 bits would wrap round to 0x38, so the request
    // must fail instead of yielding a tiny object.
    EXPECT_EQ(call("IoCreateDevice", {0, 0xFFFFFFF0u, 0, 0x22, 0, IO_WORD_VA}), 0xC000009Au);
}

TEST_F(IoDir, LinkObjectsReportTheirTarget)
{
    put32(IO_HANDLE_VA, 0);
    ASSERT_EQ(call("NtOpenSymbolicLinkObject", {IO_HANDLE_VA, attrs("\\??\\d:")}), 0u);
    uint32_t h = get32(IO_HANDLE_VA);
    // This handle did not come from open_ok, so it is put on the fixture's list by hand.
    handles.push_back(h);
    uint32_t target = str("abcd");   // room for 4 characters
    EXPECT_EQ(call("NtQuerySymbolicLinkObject", {h, target, IO_WORD_VA}), 0xC0000023u);
    // The refused call still reports the length it needs, 14 characters, so the caller can try
    // again with enough room.
    EXPECT_EQ(get32(IO_WORD_VA), 14u);
    uint32_t big = str(std::string(64, ' '));
    // The pointer for the length may be null. The string's own length, 64 before the call, is cut
    // to the 14 characters written.
    EXPECT_EQ(call("NtQuerySymbolicLinkObject", {h, big, 0}), 0u);
    EXPECT_EQ(get32(big) & 0xFFFF, 14u);
    EXPECT_EQ(guest_bytes(get32(big + 4), 14), "\\Device\\CdRom0");
    EXPECT_EQ(call("NtOpenSymbolicLinkObject", {IO_HANDLE_VA, attrs("\\??\\Q:")}), 0xC0000034u);
    uint32_t file = open_ok("\\Device\\Harddisk0\\Partition1\\f");
    // An open file is a valid handle but not a link, and is refused as if it were no handle.
    EXPECT_EQ(call("NtQuerySymbolicLinkObject", {file, big, 0}), 0xC0000008u);
}

TEST_F(IoDir, RefurbishmentRecordSurvivesAFullDisk)
{
    put_bytes(IO_OUT_VA, std::string(16, 'q'));
    // With no record written yet the read succeeds and returns zeros.
    EXPECT_EQ(call("ExReadWriteRefurbInfo", {IO_OUT_VA, 16, 0}), 0u);
    EXPECT_EQ(guest_bytes(IO_OUT_VA, 16), std::string(16, 0));
    // The length must be the full 16 bytes.
    EXPECT_EQ(call("ExReadWriteRefurbInfo", {IO_OUT_VA, 15, 0}), 0xC000000Du);

    put_bytes(IO_IN_VA, "0123456789abcdef");
    // Writing puts the fixed mark BRFR over the first four bytes given, so "0123" does not come
    // back.
    EXPECT_EQ(call("ExReadWriteRefurbInfo", {IO_IN_VA, 16, 1}), 0u);
    EXPECT_EQ(call("ExReadWriteRefurbInfo", {IO_OUT_VA, 16, 0}), 0u);
    EXPECT_EQ(guest_bytes(IO_OUT_VA, 16), "BRFR456789abcdef");
    std::string raw = host_read(hdd + "/raw-partition0.bin");
    // The record starts at 1536, the fourth 512-byte sector. The file ends at 2048, so that sector
    // is there in full.
    ASSERT_EQ(raw.size(), 2048u);
    EXPECT_EQ(raw.substr(1536, 16), "BRFR456789abcdef");

    // The host disk full: the change fails with a status, and the old record is still whole.
    g_nc_host.write = [](int, const void *, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    put_bytes(IO_IN_VA, "ZYXWVUTSRQPONMLK");
    // The new text differs from the old in all positions the caller controls, so a partly written
    // record would show up in the comparison below.
    EXPECT_EQ(call("ExReadWriteRefurbInfo", {IO_IN_VA, 16, 1}), 0xC000007Fu);
    nc_host_calls_reset();
    EXPECT_EQ(host_read(hdd + "/raw-partition0.bin"), raw);
}
