/* The console's settings as a title reads and writes them: the user's settings and the factory's by
 * index, the refusals, and a saved language. Each boot saves the language after the one it reads (9 wraps
 * to 1), so the host test sees from the next boot's first line that the save was kept. */
#include "xbox.h"

static ULONG query(ULONG index, ULONG *type, NTSTATUS *status)
{
    ULONG value = 0xEEEEEEEE, size = 0;
    *type = 0;
    *status = ExQueryNonVolatileSetting(index, type, &value, sizeof value, &size);
    return size == 4 ? value : 0xEEEEEEEE;
}

int main(void)
{
    ULONG type, value, size, bad;
    NTSTATUS st;
    UCHAR serial[12], all[256];

    ULONG language = query(XC_LANGUAGE, &type, &st);
    DbgPrint("eeprom: language %x %u %u\n", st, type, language);
    value = query(XC_VIDEO_FLAGS, &type, &st);
    DbgPrint("eeprom: video flags %x %u %08x\n", st, type, value);
    value = query(XC_TIMEZONE_BIAS, &type, &st);
    DbgPrint("eeprom: time zone bias %x %u %d\n", st, type, (LONG)value);
    ULONG av = query(XC_FACTORY_AV_REGION, &type, &st);
    ULONG game = query(XC_FACTORY_GAME_REGION, &type, &st);
    value = query(XC_DVD_REGION, &type, &st);
    DbgPrint("eeprom: regions av %08x game %u dvd %u\n", av, game, value);

    /* The serial number is 12 decimal digits, read as bytes. */
    st = ExQueryNonVolatileSetting(XC_FACTORY_SERIAL_NUMBER, &type, serial, sizeof serial, &size);
    bad = 0;
    for (int i = 0; i < 12; i++)
        bad += serial[i] < '0' || serial[i] > '9';
    DbgPrint("eeprom: serial %x %u %u non-digits %u\n", st, type, size, bad);

    /* The whole image needs 256 bytes; a shorter buffer still learns the type and size. */
    st = ExQueryNonVolatileSetting(XC_MAX_ALL, &type, all, 255, &size);
    DbgPrint("eeprom: all in 255 %x %u %u\n", st, type, size);
    st = ExQueryNonVolatileSetting(XC_MAX_ALL, &type, all, sizeof all, &size);
    DbgPrint("eeprom: all %x language byte %u\n", st, all[0x90]);
    DbgPrint("eeprom: unknown %x save serial %x\n", ExQueryNonVolatileSetting(19, &type, &value, 4, &size),
             ExSaveNonVolatileSetting(XC_FACTORY_SERIAL_NUMBER, REG_BINARY, "000000000000", 12));

    ULONG next = language % 9 + 1;
    NTSTATUS saved = ExSaveNonVolatileSetting(XC_LANGUAGE, REG_DWORD, &next, sizeof next);
    value = query(XC_LANGUAGE, &type, &st);
    DbgPrint("eeprom: saved language %x now %u\n", saved, value);
    return 0;
}
