#pragma once
// A small byte block that either owns its memory or borrows it.
//
// The block spans [begin, capacity end) of memory, of which [begin, data end)
// holds data. A new block is empty (three null pointers) and owning. Owned
// memory is always allocated with new uint8_t[] and freed with delete[], so a
// holder that takes the memory over (release) frees it the same way. The
// chunks of ZrBuf and the database keys and values are data blocks.
//
// Thread safety: none; a block is used by one thread at a time.

#include <cstddef>
#include <cstdint>

class ZrDataBlock {
 public:
  ZrDataBlock() = default;
  ~ZrDataBlock();
  ZrDataBlock(const ZrDataBlock&) = delete;
  ZrDataBlock& operator=(const ZrDataBlock&) = delete;
  ZrDataBlock(ZrDataBlock&& other) noexcept;
  ZrDataBlock& operator=(ZrDataBlock&& other) noexcept;

  // Frees the old memory if it was owned, then takes the given memory:
  // capacity bytes, of which the first size bytes hold data (size is clamped
  // to the capacity). With owns set the block frees it with delete[].
  void attach(uint8_t* memory, size_t capacity, size_t size, bool owns);

  // Copies length bytes in. When the capacity is smaller than length or the
  // memory is borrowed, exactly length bytes are allocated first (the old
  // owned memory is freed after the copy, so the source may lie inside it).
  // Afterwards the block owns its memory and holds exactly the copied bytes.
  void assign(size_t length, const void* source);

  // Gives up the memory without freeing it and returns it; the block is then
  // empty and owning. The caller frees owned memory with delete[].
  uint8_t* release();

  uint8_t* begin() const { return m_begin; }
  uint8_t* dataEnd() const { return m_dataEnd; }
  uint8_t* capacityEnd() const { return m_capacityEnd; }
  // Moves the data end; it must stay within [begin, capacity end].
  void setDataEnd(uint8_t* dataEnd) { m_dataEnd = dataEnd; }

  size_t size() const { return static_cast<size_t>(m_dataEnd - m_begin); }
  size_t capacity() const { return static_cast<size_t>(m_capacityEnd - m_begin); }
  bool empty() const { return m_dataEnd == m_begin; }
  bool owns() const { return m_owns; }

 private:
  void freeMemory();

  uint8_t* m_begin = nullptr;
  uint8_t* m_dataEnd = nullptr;
  uint8_t* m_capacityEnd = nullptr;
  bool m_owns = true;
};
