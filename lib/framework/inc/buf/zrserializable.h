#pragma once
// ZrSerializable: the abstract root of everything that writes itself to and
// reads itself from the chunked byte stream (ZrBuf) through a cursor
// (ZrBufPosition). It holds no data.
//
// Thread safety: none of its own; an object and the position it is written to
// belong to one thread at a time.

class ZrBufPosition;

class ZrSerializable {
 public:
  ZrSerializable() = default;
  ZrSerializable(const ZrSerializable&) = default;
  ZrSerializable& operator=(const ZrSerializable&) = default;
  virtual ~ZrSerializable() = default;

  // Appends the object's serialized form at a writing position.
  virtual void write(ZrBufPosition& position) const = 0;
  // Replaces the object by the serialized form read at a reading position.
  virtual void read(ZrBufPosition& position) = 0;
};
