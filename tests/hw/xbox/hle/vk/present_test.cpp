// The presenter on a window of a private X server: a picture put into a display slot is shown through
// the post-processing passes; the screenshot holds exactly what the window shows; the passes' pictures
// are compared with models computed here, within the tolerances stated at each test. Each test runs in
// its own process, with the validation layer on.
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/present/swapchain.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "tests/support/vk_layer.h"
#include "tests/support/xvfb.h"

#include <cmath>
#include <fstream>
#include <vector>

namespace {

uint8_t g_ram[1 << 16];

struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> px;   // 0xAABBGGRR, rows top-down
    uint32_t at(uint32_t x, uint32_t y) const { return px[(size_t)y * w + x]; }
};

uint32_t rgb(uint32_t r, uint32_t g, uint32_t b)
{
    return 0xFF000000u | b << 16 | g << 8 | r;
}

int chan(uint32_t c, int i)
{
    return (int)(c >> (8 * i) & 0xFF);
}

// The largest channel difference (red, green, blue).
int diff(uint32_t a, uint32_t b)
{
    int d = 0;
    for (int i = 0; i < 3; i++)
        d = std::max(d, std::abs(chan(a, i) - chan(b, i)));
    return d;
}

Picture read_bmp(const std::string &path)
{
    Picture p;
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M')
        return p;
    int32_t w, h;
    uint32_t off;
    memcpy(&off, &b[10], 4);
    memcpy(&w, &b[18], 4);
    memcpy(&h, &b[22], 4);
    if (h >= 0 || w <= 0 || b.size() < off + (size_t)w * -h * 4)
        return p;
    p.w = (uint32_t)w;
    p.h = (uint32_t)-h;
    p.px.resize((size_t)p.w * p.h);
    for (size_t i = 0; i < p.px.size(); i++) {
        const uint8_t *q = &b[off + i * 4];
        p.px[i] = rgb(q[2], q[1], q[0]);
    }
    return p;
}

// Counts pixels over the tolerance.
size_t over(const Picture &a, const Picture &b, int tolerance)
{
    size_t n = 0;
    for (size_t i = 0; i < a.px.size() && i < b.px.size(); i++)
        n += diff(a.px[i], b.px[i]) > tolerance;
    return n + (a.px.size() != b.px.size() ? 1000000 : 0);
}

struct Present : testing::Test {
    Xvfb x;
    Display *d = nullptr;
    Window win = 0;
    HleNativeWindow nw{};
    std::string shot = testing::TempDir() + "present-" + std::to_string(getpid()) + ".bmp";
    uint32_t swap = 0;
    uint64_t passes = 0;   // presents made by pass()

    void SetUp() override
    {
        ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
        vk_layer_on();
        setenv("DISPLAY", x.display.c_str(), 1);
        hle_guestmem_init(g_ram, sizeof g_ram, 0);
        ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
        ASSERT_NE(d = XOpenDisplay(x.display.c_str()), nullptr);
    }
    void TearDown() override { EXPECT_EQ(vk_layer_errors(), ""); }

    void window(uint32_t w, uint32_t h)
    {
        win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, 0, 0);
        XMapWindow(d, win);
        XSync(d, False);
        nw = {d, (uint64_t)win, nullptr, (int32_t)w, (int32_t)h};
    }

    // Copies the picture into a display slot as the render thread would and makes it the front one.
    void show(const Picture &p)
    {
        ASSERT_EQ(hle_disp_init(p.w, p.h), 0);
        int slot = hle_disp_begin_write(++swap, 0);
        ASSERT_GE(slot, 0);
        const VolkDeviceTable &t = g_hvk.table;
        VkDevice dev = g_hvk.device;
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = p.px.size() * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VkBuffer buf;
        ASSERT_EQ(t.vkCreateBuffer(dev, &bi, nullptr, &buf), VK_SUCCESS);
        VkDeviceMemory mem;
        void *map;
        const uint32_t host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        ASSERT_TRUE(hle_devmem_buffer(t, buf, host, HLE_DEVMEM_NONE, nullptr, &mem, &map, nullptr));
        memcpy(map, p.px.data(), p.px.size() * 4);
        t.vkUnmapMemory(dev, mem);
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.queueFamilyIndex = g_hvk.queue_family;
        VkCommandPool pool;
        t.vkCreateCommandPool(dev, &pci, nullptr, &pool);
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = pool;
        cai.commandBufferCount = 1;
        VkCommandBuffer cb;
        t.vkAllocateCommandBuffers(dev, &cai, &cb);
        VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        t.vkBeginCommandBuffer(cb, &cbi);
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.image = hle_disp_image(slot);
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        t.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                               nullptr, 1, &b);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {p.w, p.h, 1};
        t.vkCmdCopyBufferToImage(cb, buf, b.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        t.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                               0, nullptr, 1, &b);
        t.vkEndCommandBuffer(cb);
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        hle_vk_queue_lock();
        EXPECT_EQ(t.vkQueueSubmit(g_hvk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        t.vkQueueWaitIdle(g_hvk.queue);
        hle_vk_queue_unlock();
        t.vkDestroyCommandPool(dev, pool, nullptr);
        t.vkDestroyBuffer(dev, buf, nullptr);
        t.vkFreeMemory(dev, mem, nullptr);
        hle_disp_end_write(slot);
        ASSERT_TRUE(hle_disp_present(swap));
    }

    // One pass of the application's loop; false when the presenter could not present (it retries while
    // the swapchain has no image for it, until the hang bound).
    bool pass(float sx = 1, float sy = 1, bool fxaa = false, int upscale = 0, bool average = true, float osd = 0)
    {
        uint32_t ww, wh, fw, fh;
        if (!wait_until([&] { return hle_present_begin(&nw, &ww, &wh); }, TEST_HANG_MS, 10000))
            return false;
        hle_present_frame(&fw, &fh);
        hle_present_set_osd(osd);
        hle_present_end(sx, sy, fxaa, upscale, average, 0);
        passes++;
        return true;
    }

    // The picture of one present, from the screenshot. A present whose copy the GPU did not finish within
    // the presenter's wait leaves the screenshot to the next one: the same picture, presented again.
    Picture capture(float sx = 1, float sy = 1, bool fxaa = false, int upscale = 0, bool average = true, float osd = 0)
    {
        unlink(shot.c_str());
        hle_present_shot(shot.c_str());
        EXPECT_TRUE(wait_until([&] { return pass(sx, sy, fxaa, upscale, average, osd) && !hle_present_shot_armed(); },
                               TEST_HANG_MS, 0));
        return read_bmp(shot);
    }

    // The window's pixels once the X server holds want (the presentation engine puts a presented picture
    // there on its own time), or the last ones read.
    Picture x_window(const Picture &want)
    {
        Picture p;
        wait_until([&] { return over(p = x_window_now(), want, 0) == 0; }, TEST_HANG_MS, 20000);
        return p;
    }

    Picture x_window_now()
    {
        XSync(d, False);
        Picture p;
        XImage *img = XGetImage(d, win, 0, 0, (unsigned)nw.width, (unsigned)nw.height, AllPlanes, ZPixmap);
        if (!img)
            return p;
        p.w = (uint32_t)nw.width;
        p.h = (uint32_t)nw.height;
        for (uint32_t y = 0; y < p.h; y++)
            for (uint32_t x = 0; x < p.w; x++) {
                unsigned long v = XGetPixel(img, (int)x, (int)y);
                p.px.push_back(rgb(v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF));
            }
        XDestroyImage(img);
        return p;
    }
};

Picture pattern(uint32_t w, uint32_t h, uint32_t (*fn)(uint32_t x, uint32_t y))
{
    Picture p;
    p.w = w;
    p.h = h;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            p.px.push_back(fn(x, y));
    return p;
}

uint32_t gradient(uint32_t x, uint32_t y)
{
    return rgb(x * 4 & 0xFF, y * 4 & 0xFF, (x + y) * 2 & 0xFF);
}

}  // namespace

// A frame of the window's size is drawn texel for texel: the screenshot and the window hold the same
// picture, and that picture is the frame (at most 1 step off per channel).
TEST_F(Present, AFrameOfTheWindowsSizeIsShownUnchangedAndTheScreenshotMatchesTheWindow)
{
    window(64, 48);
    Picture src = pattern(64, 48, gradient);
    show(src);
    Picture got = capture();
    ASSERT_EQ(got.w, 64u);
    ASSERT_EQ(got.h, 48u);
    EXPECT_EQ(over(got, src, 1), 0u);
    EXPECT_EQ(over(x_window(got), got, 0), 0u);
    EXPECT_EQ(hle_present_count(), passes);
    // Nothing changed: the next pass would show the same picture.
    EXPECT_TRUE(hle_present_unchanged(&nw, 0));
    EXPECT_FALSE(hle_present_unchanged(&nw, HLE_PS_FXAA));
}

// Before any frame the window is black; the guest's gamma ramp is applied to what is shown.
TEST_F(Present, NoFrameShowsBlackAndTheGammaRampMapsEveryChannel)
{
    window(32, 32);
    Picture black = capture();
    ASSERT_EQ(black.px.size(), 32u * 32u);
    EXPECT_EQ(over(black, pattern(32, 32, [](uint32_t, uint32_t) { return rgb(0, 0, 0); }), 0), 0u);

    show(pattern(32, 32, [](uint32_t x, uint32_t) { return rgb(x * 8, 100, 255 - x * 8); }));
    uint8_t ramp[768];
    for (int i = 0; i < 256; i++) {
        ramp[i] = (uint8_t)(255 - i);          // red inverted
        ramp[256 + i] = (uint8_t)(i / 2);      // green halved
        ramp[512 + i] = (uint8_t)i;            // blue unchanged
    }
    hle_disp_set_gamma(ramp, false);
    EXPECT_FALSE(hle_present_unchanged(&nw, 0));
    Picture got = capture();
    Picture want = pattern(32, 32, [](uint32_t x, uint32_t) { return rgb(255 - x * 8, 50, 255 - x * 8); });
    EXPECT_EQ(over(got, want, 1), 0u);
    EXPECT_EQ(over(x_window(got), got, 0), 0u);
}

// The picture fills the centred part the scales give; the rest is black.
TEST_F(Present, ThePictureFillsTheCentredRectangleOfTheScales)
{
    window(80, 40);
    show(pattern(40, 40, [](uint32_t, uint32_t) { return rgb(200, 30, 90); }));
    Picture got = capture(0.5f, 1.0f);
    ASSERT_EQ(got.w, 80u);
    for (uint32_t x : {0u, 19u, 60u, 79u})
        EXPECT_EQ(got.at(x, 20), rgb(0, 0, 0)) << x;
    for (uint32_t x : {20u, 40u, 59u})
        EXPECT_LE(diff(got.at(x, 20), rgb(200, 30, 90)), 1) << x;
}

// Averaging down by 2: every window pixel is the mean of its 2 x 2 texels (tolerance 1), where the
// bilinear path would show one texel pair of a 1-texel checkerboard instead.
TEST_F(Present, AveragingDownGivesTheBoxMean)
{
    window(32, 32);
    show(pattern(64, 64, [](uint32_t x, uint32_t y) { return ((x ^ y) & 1) ? rgb(255, 255, 255) : rgb(0, 0, 40); }));
    Picture got = capture(1, 1, false, 0, true);
    Picture want = pattern(32, 32, [](uint32_t, uint32_t) { return rgb(128, 128, 148); });
    EXPECT_EQ(over(got, want, 1), 0u);
}

// Upscaling with SGSR: a flat area stays exact; across a hard edge the output stays within the two
// sides' colours (one step of tolerance) and differs from the bilinear picture, which it sharpens.
TEST_F(Present, SgsrKeepsFlatAreasAndStaysWithinTheEdgesRange)
{
    window(64, 64);
    const uint32_t dark = rgb(40, 60, 80), bright = rgb(180, 200, 220);
    show(pattern(32, 32, [](uint32_t x, uint32_t) { return x < 16 ? rgb(40, 60, 80) : rgb(180, 200, 220); }));
    Picture sgsr = capture(1, 1, false, 1);
    Picture bilinear = capture(1, 1, false, 0);
    for (uint32_t y = 0; y < 64; y++)
        for (uint32_t x = 0; x < 64; x++)
            for (int i = 0; i < 3; i++) {
                ASSERT_GE(chan(sgsr.at(x, y), i), chan(dark, i) - 1) << x << "," << y;
                ASSERT_LE(chan(sgsr.at(x, y), i), chan(bright, i) + 1) << x << "," << y;
            }
    EXPECT_GT(over(sgsr, bilinear, 2), 0u);
    for (uint32_t y = 0; y < 64; y += 9) {
        EXPECT_EQ(diff(sgsr.at(5, y), dark), 0) << y;
        EXPECT_EQ(diff(sgsr.at(60, y), bright), 0) << y;
    }
}

// FXAA leaves a flat picture as it is and softens a staircase edge without leaving its colours' range.
TEST_F(Present, FxaaLeavesFlatPicturesAndBlendsStaircases)
{
    window(32, 32);
    show(pattern(32, 32, [](uint32_t, uint32_t) { return rgb(90, 120, 30); }));
    EXPECT_EQ(over(capture(1, 1, true), pattern(32, 32, [](uint32_t, uint32_t) { return rgb(90, 120, 30); }), 0), 0u);

    Picture stairs = pattern(32, 32, [](uint32_t x, uint32_t y) { return x * 2 > y * 3 ? rgb(255, 255, 255) : rgb(0, 0, 0); });
    show(stairs);
    Picture got = capture(1, 1, true);
    size_t changed = over(got, stairs, 8);
    EXPECT_GT(changed, 8u);
    EXPECT_LT(changed, 32u * 32u / 4);
    for (uint32_t c : got.px)
        EXPECT_EQ(chan(c, 0), chan(c, 1));   // grey stays grey
}

// The frame-rate digits: 59.6 shows "  60" in four cells across the box at the upper left; cells 0 and
// 1 stay dark. Checked at the middle of each segment against the seven-segment patterns.
TEST_F(Present, TheFrameRateDigitsShowTheRoundedFigure)
{
    window(1000, 1000);
    show(pattern(8, 8, [](uint32_t, uint32_t) { return rgb(255, 0, 0); }));
    Picture got = capture(1, 1, false, 0, true, 59.6f);
    // The box: x from -0.98 to -0.98 + 2 * 4 * 0.0279 (a square window), y from -0.97 to -0.88.
    const float half = 500;
    float x0 = (1 - 0.98f) * half, x1 = (1 - 0.98f + 8 * 0.0279f) * half, y0 = (1 - 0.97f) * half,
          y1 = (1 - 0.88f) * half;
    auto at = [&](int cell, float px, float py) {
        float cw = (x1 - x0) / 4;
        return got.at((uint32_t)(x0 + cw * (cell + px)), (uint32_t)(y0 + (y1 - y0) * py));
    };
    const uint32_t lit = rgb(140, 242, 41), dark = rgb(5, 18, 3);
    struct Seg { int bit; float px, py; } segs[7] = {{0, 0.5f, 0.12f}, {1, 0.78f, 0.31f}, {2, 0.78f, 0.69f},
                                                     {3, 0.5f, 0.88f}, {4, 0.22f, 0.69f}, {5, 0.22f, 0.31f},
                                                     {6, 0.5f, 0.5f}};
    const int shown[4] = {0, 0, 0x7D, 0x3F};   // dark, dark, 6, 0
    for (int cell = 0; cell < 4; cell++)
        for (const Seg &s : segs)
            EXPECT_LE(diff(at(cell, s.px, s.py), (shown[cell] >> s.bit & 1) ? lit : dark), 2)
                << "cell " << cell << " segment " << s.bit;
    EXPECT_LE(diff(got.at(500, 500), rgb(255, 0, 0)), 1);   // the picture around the box
}

// CRT mode 1 is scanlines only: a white frame shows brighter and darker rows repeating once per source
// line, no curvature (corners lit) and no mask (grey). Mode 3 curves: the corners are black.
TEST_F(Present, CrtScanlinesFollowTheSourceLinesAndCurvatureBlacksTheCorners)
{
    window(64, 128);
    show(pattern(64, 16, [](uint32_t, uint32_t) { return rgb(160, 160, 160); }));
    hle_present_set_crt(1);
    EXPECT_EQ(hle_present_get_crt(), 1);
    Picture got = capture();
    int lo = 255, hi = 0;
    for (uint32_t y = 0; y < 8; y++) {
        uint32_t c = got.at(32, y);
        EXPECT_EQ(chan(c, 0), chan(c, 1));
        lo = std::min(lo, chan(c, 0));
        hi = std::max(hi, chan(c, 0));
        EXPECT_LE(diff(got.at(32, y), got.at(32, y + 8)), 2) << y;   // one source line is 8 window rows
    }
    EXPECT_GT(hi - lo, 20);
    EXPECT_NE(got.at(0, 0), rgb(0, 0, 0));
    hle_present_set_crt(7);
    EXPECT_EQ(hle_present_get_crt(), 3);
    got = capture();
    EXPECT_EQ(got.at(0, 0), rgb(0, 0, 0));
    EXPECT_EQ(got.at(63, 127), rgb(0, 0, 0));
    hle_present_set_crt(-1);
    EXPECT_EQ(hle_present_get_crt(), 0);
}

// A window that grows gets a new swapchain at the next pass; a screenshot path is cut to 511 characters.
TEST_F(Present, ANewWindowSizeMakesANewSwapchainAndLongShotPathsAreCut)
{
    window(32, 32);
    Picture a = capture();
    EXPECT_EQ(a.w, 32u);
    XResizeWindow(d, win, 48, 40);
    XSync(d, False);
    nw.width = 48;
    nw.height = 40;
    EXPECT_FALSE(hle_present_unchanged(&nw, 0));
    Picture b = capture();
    EXPECT_EQ(b.w, 48u);
    EXPECT_EQ(b.h, 40u);
    EXPECT_EQ(hle_present_shot(std::string(600, 'a').c_str()), 600);
    EXPECT_EQ(hle_present_swap_width(1000, 1), 992u);
    EXPECT_EQ(hle_present_swap_width(40, 33), 40u);
}

// The window record reports a size the window does not have (the window system refused a resize or has
// not made it yet): the swapchain takes the surface's size, and the presenter reports that size, so the
// picture is scaled for the swapchain it is drawn into. A 4:3 frame scaled for a 4:3 picture fills the
// 64x48 swapchain texel for texel; scaled for the reported 64x64 it was squashed into 64x36.
TEST_F(Present, ThePictureIsScaledForTheSwapchainNotForTheSizeTheWindowReports)
{
    window(64, 48);
    nw.height = 64;
    Picture src = pattern(64, 48, gradient);
    show(src);
    uint32_t w = 0, h = 0, fw, fh;
    bool began = false;
    for (int i = 0; i < 50 && !(began = hle_present_begin(&nw, &w, &h)); i++)
        usleep(10000);
    ASSERT_TRUE(began);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 48u);
    ASSERT_TRUE(hle_present_frame(&fw, &fh));
    // The application's rule for a picture of the frame's aspect: pillar- or letter-boxed in w x h.
    float a = (float)w / (float)h, t = (float)fw / (float)fh;
    float sx = a > t ? t / a : 1.0f, sy = a > t ? 1.0f : a / t;
    unlink(shot.c_str());
    hle_present_shot(shot.c_str());
    hle_present_set_osd(0);
    hle_present_end(sx, sy, false, 0, true, 0);
    Picture got = read_bmp(shot);
    ASSERT_EQ(got.w, 64u);
    ASSERT_EQ(got.h, 48u);
    EXPECT_EQ(over(got, src, 1), 0u);
}
