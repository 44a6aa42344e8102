#pragma once
// ZrFsEvent: one change seen on a watched volume: something appeared,
// disappeared, changed, or moved (a rename is a move within one folder).
// Every stage of change detection passes these along by pointer, with
// ownership (ZrFsEventListener).
//
// flags holds the kind in its two low bits and change bits above:
//
//   kind  0 edit    dst changed
//         1 delete  src disappeared
//         2 add     dst appeared
//         3 move    src moved to dst
//   0x04 data, 0x08 xattr, 0x10 finder, 0x20 rsrc: what changed.
//
// Bit 0 set means the event has a source side (delete, move); it has a
// destination side when bit 1 is set or bit 0 is clear (add, edit, move).
// An event with flags 0 is empty and is dropped by whichever stage emptied
// it.
//
// Paths: from the monitor's reader to the monitored volume they are
// relative to the volume root; afterwards they are full local paths. They
// keep the names in the case the kernel reported: Linux file systems are
// case-sensitive, and two names that differ only in case are two paths.
//
// Logger "fs.watcher.volume".
//
// Thread safety: none of its own; one owner at a time.

#include <cstdint>
#include <ostream>
#include <string>

class ZrAuditDump;

class ZrFsEvent {
 public:
  static constexpr uint8_t kEdit = 0;
  static constexpr uint8_t kDelete = 1;
  static constexpr uint8_t kAdd = 2;
  static constexpr uint8_t kMove = 3;
  static constexpr uint8_t kKindMask = 0x03;
  static constexpr uint8_t kSourceBit = 0x01;
  static constexpr uint8_t kData = 0x04;
  static constexpr uint8_t kXattr = 0x08;
  static constexpr uint8_t kFinder = 0x10;
  static constexpr uint8_t kRsrc = 0x20;

  // Flags 0, both paths empty, time from the project clock.
  ZrFsEvent();
  ZrFsEvent(uint8_t flags, std::wstring src, std::wstring dst);

  // "move|data": the kind's word, then the word of each change bit.
  static std::wstring flagsText(uint8_t flags);

  uint8_t kind() const { return flags & kKindMask; }
  bool hasSource() const { return (flags & kSourceBit) != 0; }
  bool hasDestination() const { return (flags & 0x02) != 0 || (flags & kSourceBit) == 0; }
  bool isEmpty() const { return flags == 0; }

  // Removes the source and/or the destination side (a move without its
  // source is an add of dst, without its destination a delete of src; an
  // add or edit without its destination is empty) and logs what went.
  // True when the event is now empty.
  bool dropSides(bool dropSource, bool dropDestination);

  // Element "event" with "type", "src", "dst" (when not empty) and "time".
  void dump(ZrAuditDump& dump) const;

  uint8_t flags = 0;
  std::wstring src;
  std::wstring dst;
  // Milliseconds since 1970.
  int64_t time = 0;
};

// move|data "a/x" "b/x": the flags' text, then the quoted source and
// destination of the sides the event has.
std::wostream& operator<<(std::wostream& os, const ZrFsEvent& event);
