#include "filehash/zrmerkletreefilehasher.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "buf/zrbuf.h"
#include "filehash/zrhashexception.h"
#include "filehash/zrmerkletreefilehash.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "text/zrunicode.h"
#include "url/zrurlhandle.h"

ZrMerkleTreeFileHasher::ZrMerkleTreeFileHasher(std::unique_ptr<ZrMerkleTreeHashStrategy> strategy)
    : m_strategy(std::move(strategy)) {}

ZrMerkleTreeFileHasher::~ZrMerkleTreeFileHasher() = default;

std::unique_ptr<ZrFileHash> ZrMerkleTreeFileHasher::hash(ZrURLStorageTxn& txn) {
  ZrURLHandle& handle = txn.getHandle();
  ZrBuf buffer(static_cast<uint32_t>(kReadSize), true);
  for (;;) {
    buffer.clear();
    int64_t count;
    {
      ZrBufPosition to(buffer);
      count = handle.read(to, kReadSize);
    }
    if (count < 0) {
      throw ZrHashException("Error reading from URL " + zr::toNarrow(handle.getURL().getLoggableURL()));
    }
    if (count == 0) break;
    ZrBufChunk* chunk = buffer.makeContiguous();
    update(chunk->block.begin(), static_cast<size_t>(count));
  }
  ZrHashBlock root = finish();
  return std::make_unique<ZrMerkleTreeFileHash>(root.bytes.get(), root.length);
}

void ZrMerkleTreeFileHasher::update(const uint8_t* bytes, size_t length) {
  if (length == 0) return;
  m_empty = false;
  if (m_buffered > 0) {
    const size_t take = std::min(length, kBlockSize - m_buffered);
    std::memcpy(m_block + m_buffered, bytes, take);
    m_buffered += take;
    bytes += take;
    length -= take;
    if (m_buffered < kBlockSize) return;
    m_buffered = 0;
    push(m_strategy->hashLeaf(m_block, kBlockSize), 0);
  }
  while (length >= kBlockSize) {
    push(m_strategy->hashLeaf(bytes, kBlockSize), 0);
    bytes += kBlockSize;
    length -= kBlockSize;
  }
  std::memcpy(m_block, bytes, length);
  m_buffered = length;
}

ZrHashBlock ZrMerkleTreeFileHasher::finish() {
  if (m_buffered > 0) {
    push(m_strategy->hashLeaf(m_block, m_buffered), 0);
    m_buffered = 0;
  } else if (m_empty) {
    push(m_strategy->hashLeaf(nullptr, 0), 0);
  }
  while (m_stack.size() >= 2) {
    auto [level, hash] = std::move(m_stack.back());
    m_stack.pop_back();
    push(std::move(hash), level + 1);
  }
  ZrHashBlock root = std::move(m_stack.back().second);
  m_stack.clear();
  return root;
}

void ZrMerkleTreeFileHasher::push(ZrHashBlock hash, int32_t level) {
  while (!m_stack.empty() && m_stack.back().first == level) {
    const ZrHashBlock& left = m_stack.back().second;
    hash = m_strategy->hashPair(left.bytes.get(), left.length, hash.bytes.get(), hash.length);
    m_stack.pop_back();
    ++level;
  }
  m_stack.emplace_back(level, std::move(hash));
}
