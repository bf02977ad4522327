// The StartIo packet calls: a driver with a StartIo routine hands its requests to its device one at a
// time through the device object's queue; the device's CurrentIrp is the request in progress.
//
// Threads: the guest-CPU thread only.
#pragma once

struct NcKernel;

// Binds IoStartPacket, IoStartNextPacket and IoStartNextPacketByKey.
void nc_io_packet_register(NcKernel *k);
