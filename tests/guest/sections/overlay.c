/* An overlay: code and data in their own sections, which the loader leaves out and sections.c brings in
 * and drops. The counter starts at 100 in the file's bytes, so a fresh load shows 100 again. */
#include "xbox.h"

#pragma data_seg("ovldata")
LONG overlay_counter = 100;
#pragma data_seg()

#pragma code_seg("ovlcode")
LONG overlay_step(LONG add)
{
    LONG was = overlay_counter;
    overlay_counter = was + add;
    return was;
}
#pragma code_seg()
