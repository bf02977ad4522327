// Device memory for images and buffers: the choice of a memory type over a made-up set of types, and the
// failure of each call (allocate, bind, map) through a device table whose entries fail on demand, which
// must leave nothing allocated and log the failing call under the caller's name. Each test runs in its
// own process, the device ones with the validation layer on.
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"

#include <gtest/gtest.h>
#include <string>

namespace {

const uint32_t k_host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
const uint32_t k_local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;

// The call the injected table fails, with the result it returns.
enum Fail { FAIL_NONE, FAIL_ALLOC, FAIL_BIND, FAIL_MAP };
Fail g_fail;
VkResult g_fail_result;
int g_live;         // allocations made through the table and not freed yet
int g_bad_uses;     // binds, maps and frees of a handle the table never handed out
const VkDeviceMemory k_garbage = (VkDeviceMemory)(uintptr_t)0xBADull;
VolkDeviceTable g_real;

// A use of the undefined handle is counted, not passed to the driver.
bool garbage(VkDeviceMemory m)
{
    g_bad_uses += m == k_garbage;
    return m == k_garbage;
}

VkResult VKAPI_CALL alloc(VkDevice d, const VkMemoryAllocateInfo *ai, const VkAllocationCallbacks *cb,
                          VkDeviceMemory *out)
{
    if (g_fail == FAIL_ALLOC) {
        *out = k_garbage;   // a failed call's output is undefined: it must not be kept or freed
        return g_fail_result;
    }
    VkResult r = g_real.vkAllocateMemory(d, ai, cb, out);
    g_live += r == VK_SUCCESS;
    return r;
}

void VKAPI_CALL free_mem(VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks *cb)
{
    if (garbage(m))
        return;
    if (m)
        g_live--;
    g_real.vkFreeMemory(d, m, cb);
}

VkResult VKAPI_CALL bind_image(VkDevice d, VkImage i, VkDeviceMemory m, VkDeviceSize o)
{
    if (garbage(m))
        return VK_ERROR_UNKNOWN;
    return g_fail == FAIL_BIND ? g_fail_result : g_real.vkBindImageMemory(d, i, m, o);
}

VkResult VKAPI_CALL bind_buffer(VkDevice d, VkBuffer b, VkDeviceMemory m, VkDeviceSize o)
{
    if (garbage(m))
        return VK_ERROR_UNKNOWN;
    return g_fail == FAIL_BIND ? g_fail_result : g_real.vkBindBufferMemory(d, b, m, o);
}

VkResult VKAPI_CALL map(VkDevice d, VkDeviceMemory m, VkDeviceSize o, VkDeviceSize s, VkMemoryMapFlags f, void **p)
{
    if (garbage(m))
        return VK_ERROR_UNKNOWN;
    return g_fail == FAIL_MAP ? g_fail_result : g_real.vkMapMemory(d, m, o, s, f, p);
}

VolkDeviceTable failing_table()
{
    g_real = g_hvk.table;
    VolkDeviceTable t = g_hvk.table;
    t.vkAllocateMemory = alloc;
    t.vkFreeMemory = free_mem;
    t.vkBindImageMemory = bind_image;
    t.vkBindBufferMemory = bind_buffer;
    t.vkMapMemory = map;
    return t;
}

}   // namespace

TEST(DevMem, TheFirstTypeWithTheWantedPropertiesElseTheSecondChoiceAmongTheAllowedOnes)
{
    VkPhysicalDeviceMemoryProperties &m = g_hvk.mem_props;
    m = {};
    m.memoryTypeCount = 3;
    m.memoryTypes[0].propertyFlags = k_host;
    m.memoryTypes[1].propertyFlags = k_local;
    m.memoryTypes[2].propertyFlags = k_local | k_host;
    struct Case {
        uint32_t bits, want, fallback, type;
    };
    const Case cases[] = {
        {0x7, k_local, HLE_DEVMEM_NONE, 1},
        {0x5, k_local, HLE_DEVMEM_NONE, 2},          // type 1 not allowed for the object
        {0x7, k_local | k_host, 0, 2},
        {0x3, k_local | k_host, k_host, 0},          // no type has both: the second choice
        {0x3, k_local | k_host, HLE_DEVMEM_NONE, HLE_DEVMEM_NONE},
        {0x4, 0, HLE_DEVMEM_NONE, 2},                // any type, among the allowed ones
        {0x8, 0, 0, HLE_DEVMEM_NONE},                // a bit past the device's types
        {0x0, 0, 0, HLE_DEVMEM_NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hle_devmem_type(c.bits, c.want, c.fallback), c.type)
            << "bits 0x" << std::hex << c.bits << " want 0x" << c.want << " fallback 0x" << c.fallback;
}

TEST(DevMem, AFailedCallLeavesNothingAllocatedAndIsLoggedUnderTheCallersName)
{
    vk_layer_on();
    ASSERT_EQ(hle_vk_init(), 0);
    VkDevice d = g_hvk.device;
    VolkDeviceTable t = failing_table();
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {16, 16, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 4096;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;

    struct Case {
        bool image;
        Fail fail;
        uint32_t want;
        const char *what;
        const char *line;   // the failure line expected; null: none
    };
    const Case cases[] = {
        {true, FAIL_NONE, HLE_DEVMEM_NONE, "probe", nullptr},   // no type fits: nothing is tried
        {true, FAIL_ALLOC, k_local, "probe", "vk: vkAllocateMemory (probe): VK_ERROR_OUT_OF_DEVICE_MEMORY"},
        {true, FAIL_BIND, k_local, "probe", "vk: vkBindImageMemory (probe): VK_ERROR_OUT_OF_DEVICE_MEMORY"},
        {true, FAIL_BIND, k_local, nullptr, nullptr},           // the quiet form
        {false, FAIL_ALLOC, k_host, nullptr, nullptr},
        {false, FAIL_BIND, k_host, "probe", "vk: vkBindBufferMemory (probe): VK_ERROR_OUT_OF_DEVICE_MEMORY"},
        {false, FAIL_MAP, k_host, "probe", "vk: vkMapMemory (probe): VK_ERROR_OUT_OF_DEVICE_MEMORY"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.image ? "image" : "buffer") + " failing at " + std::to_string(c.fail) +
                     (c.what ? " with a name" : " quietly"));
        g_fail = c.fail;
        g_fail_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        g_live = g_bad_uses = 0;
        VkImage img = VK_NULL_HANDLE;
        VkBuffer buf = VK_NULL_HANDLE;
        VkDeviceMemory mem = k_garbage;
        void *p = &mem;
        uint32_t type = 0;
        bool ok = true;
        std::string log;
        if (c.image) {
            ASSERT_EQ(t.vkCreateImage(d, &ci, nullptr, &img), VK_SUCCESS);
            log = capture_stderr([&] { ok = hle_devmem_image(t, img, c.want, HLE_DEVMEM_NONE, c.what, &mem); });
            t.vkDestroyImage(d, img, nullptr);
        } else {
            ASSERT_EQ(t.vkCreateBuffer(d, &bi, nullptr, &buf), VK_SUCCESS);
            log = capture_stderr(
                [&] { ok = hle_devmem_buffer(t, buf, c.want, HLE_DEVMEM_NONE, c.what, &mem, &p, &type); });
            t.vkDestroyBuffer(d, buf, nullptr);
            EXPECT_EQ(p, nullptr);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(mem, VK_NULL_HANDLE);
        EXPECT_EQ(g_live, 0);
        EXPECT_EQ(g_bad_uses, 0);
        if (c.line)
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }

    // The same table with nothing failing: bound, and the buffer mapped and written.
    g_fail = FAIL_NONE;
    VkBuffer buf;
    ASSERT_EQ(t.vkCreateBuffer(d, &bi, nullptr, &buf), VK_SUCCESS);
    VkDeviceMemory mem;
    void *p;
    uint32_t type;
    ASSERT_TRUE(hle_devmem_buffer(t, buf, HLE_DEVMEM_NONE, k_host, "probe", &mem, &p, &type));
    EXPECT_EQ(g_hvk.mem_props.memoryTypes[type].propertyFlags & k_host, k_host);
    ASSERT_NE(p, nullptr);
    static_cast<uint8_t *>(p)[4095] = 1;
    t.vkDestroyBuffer(d, buf, nullptr);
    t.vkFreeMemory(d, mem, nullptr);
    EXPECT_EQ(g_live, 0);
    EXPECT_EQ(vk_layer_errors(), "");
}
