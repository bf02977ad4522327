// Objects a driver or title makes itself: ObCreateObject gives a body of any object type (this kernel's
// or one the guest defines) behind the object header, with the name it may carry; ObInsertObject gives it
// a handle and puts its name in the namespace: a device among the devices ObReferenceObjectByName finds,
// anything else among the named objects ObOpenObjectByName and ObReferenceObjectByName open.
//
// A named object has the console's name information in front of its header: u32 ChainLink, u32
// Directory, OBJECT_STRING Name (16 bytes), the name's characters after the body. The named objects form
// a chain through ChainLink (each the next body, 0 at the end) from the word at NC_KDATA_NAMED_OBJECTS,
// all of it guest memory. A named object that is not permanent leaves the chain when its last handle
// closes.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcKernel;

#define NC_OB_NAME_INFO 16u             // name information bytes in front of a named object's header
#define NC_OB_FLAG_NAMED 0x01u          // header Flags: the name information is there

// The body of the named object whose name is path (compared without regard to ASCII case), with its
// type index (NC_OBJECT_TYPES for a type the guest defined); 0 when none has that name.
uint32_t nc_ob_named_find(NcKernel *k, const char *path, uint32_t *type);
// The object's last handle closed: a named object that is not permanent leaves the chain.
void nc_ob_named_closed(NcKernel *k, uint32_t body);

// Binds ObCreateObject and ObInsertObject.
void nc_ob_create_register(NcKernel *k);
