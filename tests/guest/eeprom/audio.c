/* A title that saves a setting of its own, the audio flags, and none of those the option words set: it
 * prints the language, video flags and time zone bias it reads, then saves the audio flags after the
 * ones it read, so the host test sees what each boot left on disk. */
#include "xbox.h"

static ULONG query(ULONG index)
{
    ULONG value = 0xEEEEEEEE, type, size;
    return ExQueryNonVolatileSetting(index, &type, &value, sizeof value, &size) == 0 ? value : 0xEEEEEEEE;
}

int main(void)
{
    ULONG audio = query(XC_AUDIO_FLAGS);
    DbgPrint("eeprom: language %u video flags %08x time zone bias %d audio flags %u\n", query(XC_LANGUAGE),
             query(XC_VIDEO_FLAGS), (LONG)query(XC_TIMEZONE_BIAS), audio);
    audio++;
    NTSTATUS saved = ExSaveNonVolatileSetting(XC_AUDIO_FLAGS, REG_DWORD, &audio, sizeof audio);
    DbgPrint("eeprom: saved audio flags %x\n", saved);
    return 0;
}
