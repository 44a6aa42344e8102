#include "buf/zrdatablock.h"

#include <algorithm>
#include <cstring>
#include <utility>

ZrDataBlock::~ZrDataBlock() { freeMemory(); }

ZrDataBlock::ZrDataBlock(ZrDataBlock&& other) noexcept
    : m_begin(std::exchange(other.m_begin, nullptr)),
      m_dataEnd(std::exchange(other.m_dataEnd, nullptr)),
      m_capacityEnd(std::exchange(other.m_capacityEnd, nullptr)),
      m_owns(std::exchange(other.m_owns, true)) {}

ZrDataBlock& ZrDataBlock::operator=(ZrDataBlock&& other) noexcept {
  if (this != &other) {
    freeMemory();
    m_begin = std::exchange(other.m_begin, nullptr);
    m_dataEnd = std::exchange(other.m_dataEnd, nullptr);
    m_capacityEnd = std::exchange(other.m_capacityEnd, nullptr);
    m_owns = std::exchange(other.m_owns, true);
  }
  return *this;
}

void ZrDataBlock::freeMemory() {
  if (m_owns) delete[] m_begin;
  m_begin = m_dataEnd = m_capacityEnd = nullptr;
}

void ZrDataBlock::attach(uint8_t* memory, size_t capacity, size_t size, bool owns) {
  // Attaching the memory the block already holds must not free it.
  if (memory != m_begin) freeMemory();
  m_begin = memory;
  m_capacityEnd = memory ? memory + capacity : nullptr;
  m_dataEnd = memory ? memory + std::min(size, capacity) : nullptr;
  m_owns = owns;
}

void ZrDataBlock::assign(size_t length, const void* source) {
  if (capacity() < length || !m_owns) {
    uint8_t* memory = new uint8_t[length > 0 ? length : 1];
    if (length > 0) std::memcpy(memory, source, length);
    // Freed only after the copy: the source may lie inside the old memory.
    freeMemory();
    m_begin = memory;
    m_capacityEnd = memory + length;
  } else if (length > 0) {
    std::memmove(m_begin, source, length);
  }
  m_dataEnd = m_begin + length;
  m_owns = true;
}

uint8_t* ZrDataBlock::release() {
  uint8_t* memory = m_begin;
  m_begin = m_dataEnd = m_capacityEnd = nullptr;
  m_owns = true;
  return memory;
}
