#pragma once
// The Linux calls behind ZrFsFileUtilities (zrfsfileutilities_posix.cpp):
// statx of an item itself, the attribute bits of the engine's Windows form
// read from and written to the mode and the user extended attribute, the
// modification time through utimensat (or futimens on the item seen), and
// a test open. Each returns 0 or a code of the shared result space (errno
// mapped by systemErrorFromErrno).
// No state; any thread.

#include <cstdint>
#include <string>

class ZrFileStat;

namespace zrfsnative {

// The status of the item at path, links not followed (kind 2), its
// attributes in the engine's form (see zrfsfileutilities.h).
int statItem(const std::wstring& path, ZrFileStat& stat);
// Adds the bits statItem reads beside the status (a link's reparse point,
// the extended attribute's bits, "normal" for an item with none) to the
// status of the item at path, as a directory listing gave it.
void completeAttributes(const std::wstring& path, ZrFileStat& stat);
// Sets the read-only, hidden and system bits of attributes on the item;
// other bits are ignored.
int setItemAttributes(const std::wstring& path, uint32_t attributes);
// The item's modification time, in seconds since 1970; a link's own time.
int setItemModificationTime(const std::wstring& path, int64_t seconds);
// The same, but only on the item seen (its device, inode, size and its
// modification and change times as seen): the item is opened, looked at
// and its time set through the one descriptor, so that neither a write
// since (which moves both times) nor another item renamed into its place
// gets the time. changed is set, and nothing done, when it is not the item
// seen. An item that does not open for reading (no read permission, a
// link) is looked at and set by its path.
int setItemModificationTimeIfUnchanged(const std::wstring& path, int64_t seconds, const ZrFileStat& seen,
                                       bool& changed);
// Opens the item for reading and closes it again; closeError receives the
// code of a failed close (0 when it closed).
int openItemForReading(const std::wstring& path, int& closeError);

}  // namespace zrfsnative
