// The HAL's buffered port I/O: READ_PORT_BUFFER_UCHAR/USHORT/ULONG and WRITE_PORT_BUFFER_UCHAR/USHORT/ULONG
// (Port, Buffer, Count) repeat the single IN or OUT of the port table (core/ports.h) Count times, as the
// console's HAL does with REP INS and REP OUTS, between the port and a guest buffer of Count units.
//
// Threads: the guest-CPU thread only.
#pragma once

struct NcKernel;

void nc_hal_port_register(NcKernel *kernel);
