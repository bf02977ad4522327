// Writes to host files and raw partitions, flushes, deletes by name, and querying and changing file
// information (times, sizes, position, end of file, rename, delete on close).
//
// Threads: guest-CPU thread only; a flush hands a duplicate descriptor to the closer thread.
#pragma once

struct NcKernel;

// Binds NtWriteFile, NtWriteFileGather, NtFlushBuffersFile, NtDeleteFile, NtQueryInformationFile,
// IoQueryFileInformation, NtSetInformationFile and NtQueryFullAttributesFile.
void nc_io_write_register(NcKernel *k);
