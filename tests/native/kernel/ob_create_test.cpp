// ObCreateObject and ObInsertObject handed what a title should never pass: types and records that are not
// mapped, kinds whose bodies belong to the I/O calls, sizes no memory holds, names with nowhere to go.
#include "native/kernel/ob_create.h"

#include "native/kernel/object.h"
#include "tests/native/kernel/kernel_fixture.h"

#define UNMAPPED_VA 0x00500000u
#define ATTRS (KF_CODE_VA + 0x100)   // OBJECT_ATTRIBUTES {root, name, attributes}
#define NAME (KF_CODE_VA + 0x110)    // its OBJECT_STRING
#define OUT (KF_CODE_VA + 0x200)
#define GUEST_TYPE (KF_CODE_VA + 0x300)   // a type record the guest made

struct ObCreate : KernelFixture {
    void name(const char *path)
    {
        uint32_t len = (uint32_t)strlen(path);
        put32(ATTRS, 0);
        put32(ATTRS + 4, NAME);
        put32(ATTRS + 8, 0);
        put32(NAME, len | len << 16);
        put32(NAME + 4, NAME + 16);
        nc_guest_write(k->vm, NAME + 16, path, len);
    }
};

TEST_F(ObCreate, BadTypesRecordsAndSizesAreRefusedOrStopTheGuest)
{
    const uint32_t event = k->object_types[NC_OB_EVENT];
    struct Stop {
        std::initializer_list<uint32_t> args;
        const char *says;
    } stops[] = {
        {{UNMAPPED_VA, 0, 16, OUT}, "object type"},
        {{event, UNMAPPED_VA, 16, OUT}, "object attributes"},
        {{event, 0, 16, UNMAPPED_VA}, "object pointer"},
    };
    for (const Stop &c : stops) {
        SCOPED_TRACE(c.says);
        k->stop_requested = false;
        call_export("ObCreateObject", c.args);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_NE(strstr(k->stop_message, c.says), nullptr) << k->stop_message;
    }
    k->stop_requested = false;

    struct Refused {
        std::initializer_list<uint32_t> args;
        uint32_t status;
    } refused[] = {
        {{0, 0, 16, OUT}, 0xC000000Du},
        {{k->object_types[NC_OB_FILE], 0, 16, OUT}, 0xC0000024u},
        {{k->object_types[NC_OB_DIRECTORY], 0, 16, OUT}, 0xC0000024u},
        {{event, 0, 0xFFFFFFF0u, OUT}, 0xC000009Au},   // larger than RAM: no wrap to a small block
    };
    for (const Refused &c : refused) {
        put32(OUT, 0x5555);
        EXPECT_EQ(call_export("ObCreateObject", c.args), c.status);
        EXPECT_EQ(get32(OUT), 0x5555u) << "nothing handed out";
    }
    EXPECT_FALSE(k->stop_requested);

    // A type of the guest's own is an object type like any other; its handle names no type of this kernel.
    ASSERT_EQ(call_export("ObCreateObject", {GUEST_TYPE, 0, 8, OUT}), 0u);
    uint32_t body = get32(OUT);
    EXPECT_EQ(get32(body - 16), 1u);
    EXPECT_EQ(get32(body - 8), GUEST_TYPE);
    ASSERT_EQ(call_export("ObInsertObject", {body, 0, 2, OUT + 4}), 0u);
    uint32_t type = 0;
    EXPECT_EQ(nc_ob_lookup(k, get32(OUT + 4), &type), body);
    EXPECT_EQ(type, (uint32_t)NC_OBJECT_TYPES);
    EXPECT_EQ(get32(body - 16), 3u) << "PointerCount grew by the bias";
}

TEST_F(ObCreate, NamesGoWhereTheNamespaceHasADirectoryAndOnlyOnce)
{
    const uint32_t event = k->object_types[NC_OB_EVENT];
    struct Case {
        const char *path;
        uint32_t status;
        bool named;   // a named object has the name afterwards
    } cases[] = {
        {"\\Mine", 0, true},
        {"\\mine", 0xC0000035u, true},       // names compare without regard to case
        {"\\Device", 0xC0000035u, false},    // a directory
        {"\\??\\D:", 0xC0000035u, false},    // a link
        {"\\Device\\Mine", 0, true},
        {"\\Nowhere\\Mine", 0xC000003Au, false},
        {"Mine", 0xC0000033u, false},        // no root and not absolute
    };
    uint32_t handles = nc_ob_handle_count(k);
    uint32_t made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        name(c.path);
        uint32_t status = (uint32_t)call_export("ObCreateObject", {event, ATTRS, 16, OUT});
        if (status == 0)
            status = (uint32_t)call_export("ObInsertObject", {get32(OUT), ATTRS, 0, OUT + 4});
        EXPECT_EQ(status, c.status);
        made += status == 0;
        uint32_t type;
        EXPECT_EQ(nc_ob_named_find(k, c.path, &type) != 0, c.named);
    }
    EXPECT_EQ(nc_ob_handle_count(k), handles + made);

    // A name that does not fit is refused before anything is made.
    std::string long_name = "\\" + std::string(200, 'x');
    name(long_name.c_str());
    put32(OUT, 0x5555);
    EXPECT_EQ(call_export("ObCreateObject", {event, ATTRS, 16, OUT}), 0xC0000034u);
    EXPECT_EQ(get32(OUT), 0x5555u);
    // An insertion whose handle cannot be stored stops the guest before the name is taken.
    name("\\Later");
    ASSERT_EQ(call_export("ObCreateObject", {event, ATTRS, 16, OUT}), 0u);
    call_export("ObInsertObject", {get32(OUT), ATTRS, 0, UNMAPPED_VA});
    EXPECT_TRUE(k->stop_requested);
    uint32_t type;
    EXPECT_EQ(nc_ob_named_find(k, "\\Later", &type), 0u);
}
