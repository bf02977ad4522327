// Buffered port I/O. The whole buffer is checked before the first port access, so a bad buffer leaves the
// device untouched: a read from a FIFO port would otherwise lose the data it took.
#include "native/kernel/hal_port.h"

#include <cstring>

#include "native/core/ports.h"
#include "native/kernel/kernel.h"

#define PORT_CHUNK 256u   // units moved per guest access

// Port, Buffer, Count for units of size bytes; false after a fault on the buffer.
static bool port_buffer(NcKernel *k, NcFrame *frame, const char *name, const uint32_t *a, uint32_t size, bool write)
{
    uint16_t port = (uint16_t)a[0];
    uint32_t buffer = a[1];
    uint64_t bytes = (uint64_t)a[2] * size;
    if (!bytes)
        return true;
    if ((uint64_t)buffer + bytes > 0x100000000ull || !nc_guest_mapped(k->vm, buffer, bytes)) {
        nc_kernel_guest_fault(k, frame, name, "buffer", buffer, bytes, !write);
        return false;
    }
    uint8_t chunk[PORT_CHUNK * 4];
    for (uint64_t done = 0; done < bytes;) {
        uint32_t n = bytes - done < sizeof chunk ? (uint32_t)(bytes - done) : (uint32_t)sizeof chunk;
        uint32_t va = buffer + (uint32_t)done;
        if (write)
            nc_guest_read(k->vm, va, chunk, n);
        for (uint32_t i = 0; i < n; i += size) {
            uint32_t v = 0;
            if (write) {
                memcpy(&v, chunk + i, size);
                nc_port_out(port, size, v);
            } else {
                v = nc_port_in(port, size);
                memcpy(chunk + i, &v, size);
            }
        }
        if (!write)
            nc_guest_write(k->vm, va, chunk, n);
        done += n;
    }
    return true;
}

// One export for each unit size and direction; the name goes into the fault's report.
template <uint32_t Size, bool Write>
static uint64_t port_export(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    static const char *const names[2][3] = {
        {"READ_PORT_BUFFER_UCHAR", "READ_PORT_BUFFER_USHORT", "READ_PORT_BUFFER_ULONG"},
        {"WRITE_PORT_BUFFER_UCHAR", "WRITE_PORT_BUFFER_USHORT", "WRITE_PORT_BUFFER_ULONG"}};
    port_buffer(k, f, names[Write][Size / 2], a, Size, Write);
    return 0;
}

void nc_hal_port_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "READ_PORT_BUFFER_UCHAR", port_export<1, false>);
    nc_kernel_impl(kernel, "READ_PORT_BUFFER_USHORT", port_export<2, false>);
    nc_kernel_impl(kernel, "READ_PORT_BUFFER_ULONG", port_export<4, false>);
    nc_kernel_impl(kernel, "WRITE_PORT_BUFFER_UCHAR", port_export<1, true>);
    nc_kernel_impl(kernel, "WRITE_PORT_BUFFER_USHORT", port_export<2, true>);
    nc_kernel_impl(kernel, "WRITE_PORT_BUFFER_ULONG", port_export<4, true>);
}
