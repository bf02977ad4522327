// The gamepad's requests and reports, and pad scripts as text and over time.
#include "native/dev/xid.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "native/core/irq.h"
#include "native/dev/usb.h"

namespace {

// Reads one report from endpoint 2 the way an interrupt IN would. The buffer starts as 0xCC, so a
// byte the pad counts but never writes shows up in the comparison. A negative answer gives an
// empty vector, and only result tells it from a zero-length read. len must stay within the 64
// bytes.
std::vector<uint8_t> in(NcUsbDev *pad, int len, int *result = nullptr)
{
    std::vector<uint8_t> b(64, 0xCC);
    int n = pad->data(pad, true, 2, b.data(), len);
    if (result)
        *result = n;
    b.resize(n > 0 ? n : 0);
    return b;
}

// Calls the pad's control handler directly, without the SETUP, data and status stages, so the
// return value is the handler's own byte count or stall. The length is packed into one byte, so
// len must stay below 256.
int control(NcUsbDev *pad, uint8_t type, uint8_t request, uint16_t value, uint8_t *buf, int len)
{
    uint8_t s[8] = {type, request, (uint8_t)value, (uint8_t)(value >> 8), 0, 0, (uint8_t)len, 0};
    return pad->control(pad, s, buf, len);
}

// The pads are created once and shared by every test in the process, so SetUp resets the host-side
// pad state before each one.
struct Xid : testing::Test {
    NcUsbDev *pad[4];
    void SetUp() override
    {
        static NcUsbDev *s_pads[4];
        for (int i = 0; i < 4; i++)
            if (!s_pads[i])
                s_pads[i] = nc_xid_gamepad_new(i);
        memcpy(pad, s_pads, sizeof pad);
        nc_pad_reset();
        nc_irq_init();
    }
};

}  // namespace

TEST_F(Xid, ReportsFollowTheHostStateAndCutToTheTransfer)
{
    std::vector<uint8_t> zero(20, 0);
    // Byte 1 holds the report's own length, 0x14 = 20, even when nothing is pressed.
    zero[1] = 0x14;
    EXPECT_EQ(in(pad[1], 64), zero);
    NcPadReport st = {};
    st.buttons = 0x00F1;
    st.analog[0] = 0x80;
    st.analog[7] = 0xFF;
    st.lx = -32768;
    st.ry = 32767;
    nc_pad_set(1, &st);
    nc_pad_set(4, &st);   // no such player
    std::vector<uint8_t> r = in(pad[1], 20);
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(r[2], 0xF1);
    EXPECT_EQ(r[4], 0x80);
    EXPECT_EQ(r[11], 0xFF);
    // Sticks are little-endian from byte 12: lx -32768 arrives as 00 80. The bytes promote to int,
    // so the expected value is the unsigned pattern, not the negative number.
    EXPECT_EQ(r[12] | r[13] << 8, 0x8000);
    EXPECT_EQ(r[18] | r[19] << 8, 0x7FFF);
    EXPECT_EQ(in(pad[1], 8), std::vector<uint8_t>(r.begin(), r.begin() + 8));
    EXPECT_EQ(in(pad[2], 64), zero);   // other players keep their own state
    int n = 0;
    uint8_t b[8];
    EXPECT_EQ(pad[1]->data(pad[1], true, 1, b, 8), NC_USB_STALL);
    // A zero-length read succeeds with no bytes; it is not a stall.
    in(pad[1], 0, &n);
    EXPECT_EQ(n, 0);
}

TEST_F(Xid, RumbleNeedsSixBytesAndReadsZeroWhilePaused)
{
    // Two header bytes, then two little-endian motor values: 34 12 is 0x1234 and 78 56 is 0x5678.
    // The five-byte report is accepted in full on both paths but leaves the motors alone.
    uint8_t five[5] = {0, 5, 1, 2, 3}, six[6] = {0x00, 0x06, 0x34, 0x12, 0x78, 0x56};
    uint16_t l = 9, r = 9;
    EXPECT_EQ(pad[3]->data(pad[3], false, 2, five, 5), 5);
    EXPECT_EQ(control(pad[3], 0x21, 9, 0x0200, five, 5), 0);
    nc_pad_rumble(3, &l, &r);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(pad[3]->data(pad[3], false, 2, six, 6), 6);
    nc_pad_rumble(3, &l, &r);
    EXPECT_EQ(l, 0x1234);
    EXPECT_EQ(r, 0x5678);
    l = r = 7;
    nc_pad_rumble(9, &l, &r);
    EXPECT_EQ(l, 7);   // no such player: left as it was
    // The pause hides the rumble from the reader. It is global, so it has to be lifted before the
    // next check can see non-zero values.
    nc_pause_set(true);
    nc_pad_rumble(3, &l, &r);
    EXPECT_EQ(l + r, 0);
    nc_pause_set(false);
    uint8_t other[6] = {0, 6, 1, 0, 2, 0};
    EXPECT_EQ(control(pad[3], 0x21, 9, 0x0200, other, 6), 0);
    nc_pad_rumble(3, &l, &r);
    EXPECT_EQ(l, 1);
    EXPECT_EQ(r, 2);
}

TEST_F(Xid, VendorAndClassRequests)
{
    uint8_t b[64];
    // want is the byte count or the stall code; head is only the prefix to compare, empty for a
    // stall.
    struct Row {
        uint8_t type, request;
        uint16_t value;
        int len, want;
        std::vector<uint8_t> head;
    } rows[] = {
        {0xC1, 6, 0x4200, 64, 16, {0x10, 0x42, 0x00, 0x01, 0x01, 0x01, 0x14, 0x06, 0xFF}},
        {0xC1, 6, 0x4200, 4, 4, {0x10, 0x42, 0x00, 0x01}},
        {0xC1, 1, 0x0100, 64, 20, {0x00, 20, 0xFF, 0xFF}},
        {0xC1, 1, 0x0200, 64, 6, {0x00, 6, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0xA1, 1, 0x0100, 64, 20, {0x00, 0x14, 0x00}},
        {0xA1, 1, 0x0101, 64, NC_USB_STALL, {}},
        {0xC1, 6, 0x4300, 64, NC_USB_STALL, {}},
        {0x21, 9, 0x0100, 6, NC_USB_STALL, {}},
        {0xC1, 7, 0x0000, 64, NC_USB_STALL, {}},
    };
    for (const Row &r : rows) {
        // Refilled for each row, so an earlier answer can't satisfy a later comparison.
        memset(b, 0xCC, sizeof b);
        EXPECT_EQ(control(pad[0], r.type, r.request, r.value, b, r.len), r.want) << std::hex << r.value;
        EXPECT_EQ(std::vector<uint8_t>(b, b + r.head.size()), r.head) << std::hex << r.value;
    }
}

TEST_F(Xid, ScriptTextsParseIntoSteps)
{
    // The start's suffix picks the unit for the whole step: "0:...:7f" counts milliseconds,
    // "120f:...:30" frames. A missing duration is 150 ms or 9 frames, unknown names such as "x=3"
    // are skipped, sticks clamp to ±32767 and oversized numbers to 4294967295.
    struct Row {
        const char *text;
        std::vector<NcPadStep> want;
    } rows[] = {
        {"1000:a", {{1000, 150, 0, 0, 0x01, 0, 0, 0, 0, 0}}},
        {"120f:start+lx=-32767:30", {{120, 30, 1, 0x10, 0, 0x1, -32767, 0, 0, 0}}},
        {"500:lx=-40000+a,2000f:up:5", {{500, 150, 0, 0, 0x01, 0x1, -32767, 0, 0, 0}, {2000, 5, 1, 0x01, 0, 0, 0, 0, 0, 0}}},
        {"0:x=3+rt+ry=99999+rx=12:7f", {{0, 7, 0, 0, 0x80, 0xC, 0, 0, 12, 32767}}},
        {"5f:lt+black+white+b+y+rs+ls+back+down+left+right", {{5, 9, 1, 0xEE, 0x7A, 0, 0, 0, 0, 0}}},
        {"10:a,20+b,30:b", {{10, 150, 0, 0, 0x01, 0, 0, 0, 0, 0}}},   // a start without ":" ends the script
        {"", {}},
        {"a:b", {}},
        {"4294967299:a:4294967299", {{4294967295u, 4294967295u, 0, 0, 0x01, 0, 0, 0, 0, 0}}},
    };
    for (const Row &r : rows) {
        NcPadStep got[NC_PAD_SCRIPT_MAX];
        uint32_t n = nc_pad_script_parse(r.text, strlen(r.text), got, NC_PAD_SCRIPT_MAX);
        // Must be an ASSERT, because the loop below indexes want by n.
        ASSERT_EQ(n, r.want.size()) << r.text;
        for (uint32_t i = 0; i < n; i++) {
            const NcPadStep &a = got[i], &b = r.want[i];
            EXPECT_TRUE(a.start == b.start && a.duration == b.duration && a.frames == b.frames &&
                        a.buttons == b.buttons && a.analog == b.analog && a.axes == b.axes && a.lx == b.lx &&
                        a.ly == b.ly && a.rx == b.rx && a.ry == b.ry)
                << r.text << " step " << i << ": " << a.start << " " << a.duration << " " << (int)a.frames << " "
                << a.buttons << " " << (int)a.analog << " " << (int)a.axes << " " << a.lx << " " << a.ry;
        }
    }
    // At most 64 steps.
    std::string many;
    for (int i = 0; i < 70; i++)
        many += std::to_string(i) + ":a,";
    NcPadStep got[NC_PAD_SCRIPT_MAX];
    EXPECT_EQ(nc_pad_script_parse(many.c_str(), many.size(), got, NC_PAD_SCRIPT_MAX), 64u);
}

TEST_F(Xid, ScriptStepsActInTheirWindowsAndOnlyForPlayerOne)
{
    const char *text = "500:lx=-40000+a,2000f:up:5,600:lx=100";
    NcPadStep s[NC_PAD_SCRIPT_MAX];
    uint32_t n = nc_pad_script_parse(text, strlen(text), s, NC_PAD_SCRIPT_MAX);
    // Windows include their start and exclude their end: "a" holds from 500 ms to 649, "up" from
    // frame 2000 to 2004. At 600 ms both lx steps are active and the later one in the script wins
    // with 100, which lasts until 749.
    struct Row {
        uint64_t ms, frames;
        uint16_t buttons;
        uint8_t a;
        int16_t lx;
    } rows[] = {
        {499, 0, 0, 0, 0},        {500, 0, 0, 255, -32767}, {599, 1999, 0, 255, -32767},
        {600, 2000, 1, 255, 100}, {649, 2004, 1, 255, 100}, {650, 2005, 0, 0, 100},
        {750, 2005, 0, 0, 0},
    };
    for (const Row &r : rows) {
        NcPadReport p = {};
        // A button already held by the host must survive, as steps add to the report.
        p.buttons = 0x80;
        nc_pad_script_apply(s, n, &p, r.ms, r.frames);
        EXPECT_EQ(p.buttons, r.buttons | 0x80) << r.ms;
        EXPECT_EQ(p.analog[0], r.a) << r.ms;
        EXPECT_EQ(p.lx, r.lx) << r.ms;
    }
    // Laid over player 1's reports from the first one on; player 2 reports its host state.
    nc_pad_script_parse("0:b+rx=-5:100000", 16, s, NC_PAD_SCRIPT_MAX);
    nc_pad_script_set(s, 1);
    std::vector<uint8_t> r0 = in(pad[0], 20), r1 = in(pad[1], 20);
    EXPECT_EQ(r0[5], 255);
    // Bytes 16 and 17 are FB FF; without the cast they would read 65531 instead of -5.
    EXPECT_EQ((int16_t)(r0[16] | r0[17] << 8), -5);
    EXPECT_EQ(r1[5], 0);
}
