/* A title that resets the console through the system management controller on its first start and
 * powers it off on every later one. A count of the starts on the hard disk tells them apart. */
#include "xbox.h"

#define SMC_ADDRESS 0x20
#define SMC_RESET_CONTROL 0x02
#define SMC_RESET 0x01
#define SMC_POWER_OFF 0x80
#define COUNT_FILE "\\Device\\Harddisk0\\Partition1\\starts.txt"

/* The starts counted so far: one decimal digit, 0 without the file. */
static ULONG read_starts(void)
{
    HANDLE h;
    IO_STATUS_BLOCK iosb;
    CHAR digit = '0';
    if (xbox_open_file(&h, COUNT_FILE, GENERIC_READ, FILE_OPEN, 0) != STATUS_SUCCESS)
        return 0;
    NtReadFile(h, 0, 0, 0, &iosb, &digit, 1, 0);
    NtClose(h);
    return digit >= '0' && digit <= '9' ? (ULONG)(digit - '0') : 0;
}

static void write_starts(ULONG n)
{
    HANDLE h;
    IO_STATUS_BLOCK iosb;
    CHAR digit = (CHAR)('0' + (n < 9 ? n : 9));
    if (xbox_open_file(&h, COUNT_FILE, GENERIC_WRITE, FILE_OVERWRITE_IF, 0) != STATUS_SUCCESS)
        return;
    NtWriteFile(h, 0, 0, 0, &iosb, &digit, 1, 0);
    NtClose(h);
}

int main(void)
{
    ULONG starts = read_starts() + 1;
    write_starts(starts);
    DbgPrint("power: start %lu\n", starts);
    HalWriteSMBusValue(SMC_ADDRESS, SMC_RESET_CONTROL, FALSE, starts == 1 ? SMC_RESET : SMC_POWER_OFF);
    DbgPrint("power: still running\n");
    return 0;
}
