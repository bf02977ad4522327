// Drive letters made and deleted by a guest program through IoCreateSymbolicLink and IoDeleteSymbolicLink,
// with the guest fast paths and without: files open through a link onto the hard disk and onto the disc,
// and no longer once it is gone.
#include "tests/native/kernel/guest_console.h"
#include "tests/support/host_file.h"

TEST(IoNamespaceGuest, ALinkMapsADriveLetterUntilItIsDeleted)
{
    for (bool no_fast : {false, true}) {
        expect_guest_lines(OMBRIX_GUEST_LINKS_ISO,
                           {
                               "hard disk: link 0 create 0 write 0",
                               "by its full path: 0 0 'written through T'",
                               "disc: link 0 open 0 read 0 'from the disc'",
                               "deleted: 0, open c000003a, open handle reads 0 'from the disc'",
                               "delete again c0000034",
                               "refused: long name c0000033, target on no drive c000003a",
                               "guest: main returned 0",
                           },
                           no_fast);
        EXPECT_EQ(host_read(guest_console_hdd(no_fast) + "/Partition1/links/save.txt"), "written through T");
    }
}

// A title's walk of "\??" for its drive letters, as the usual drive-list call makes it, and the other
// directories; names, type tags, the length a small buffer needs, and the refusals.
TEST(IoNamespaceGuest, ObjectDirectoriesListTheDriveLettersAndDevices)
{
    expect_guest_lines(OMBRIX_GUEST_OBDIR_ISO,
                       {
                           "dos devices: open 0 end 8000001a type 626d7953: D: CdRom0:",
                           "with E: link 0 end 8000001a: D: CdRom0: E:",
                           "without E: D: CdRom0:",
                           "small buffer: c0000023 need 15 context 0",
                           "root: open 0 type 65726944: ?? Device",
                           "device under root: open 0: CdRom0 Harddisk0",
                           "disk: open 0 type 69766544: Partition0 Partition1 Partition2 Partition3 Partition4 "
                           "Partition5",
                           "refused: missing c0000034, a link c0000024, an event c0000024; closed 0 then c0000008",
                           "guest: main returned 0",
                       },
                       false);
}
