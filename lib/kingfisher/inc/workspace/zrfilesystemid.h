#pragma once
// getFileSystemId: the computer id of the machine the client runs on, which
// the desktop application stores in the "comp_id" field of its workspace.
//
// On Linux it comes from the machine id (machine-id(5)), not from a volume
// serial number: the first of "/etc/machine-id" and
// "/var/lib/dbus/machine-id" that holds one (32 hexadecimal digits, then at
// most a line end) gives it. The machine id is confidential, so it never
// leaves the machine as it is: the id is the first four bytes (big-endian)
// of the HMAC-SHA-256 keyed with the machine id's 16 bytes over the text
// kComputerIdPurpose, a 32-bit number like the serial it stands for (upper
// half 0), the same on every run and every volume. When neither file holds a
// machine id, the error line "Failed retrieving file system id with error
// code " + the code of the last failure (an unreadable file: its errno in the
// shared number space; a file without a machine id: the invalid-parameter
// code) is logged on "libclient.ZrWorkspace" and the id is 0.
//
// Thread safety: no state; any thread may call it.

#include <cstdint>
#include <string>
#include <vector>

// The machine-id files, in the order they are tried, and the message the
// machine id is keyed over.
inline constexpr char kMachineIdFile[] = "/etc/machine-id";
inline constexpr char kDbusMachineIdFile[] = "/var/lib/dbus/machine-id";
inline constexpr char kComputerIdPurpose[] = "nimbulark.comp_id";

uint64_t getFileSystemId();
// The same over other machine-id files, tried in order (tests).
uint64_t getFileSystemIdFrom(const std::vector<std::string>& machineIdFiles);
