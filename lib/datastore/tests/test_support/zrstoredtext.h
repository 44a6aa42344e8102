#pragma once
// Writes a text as a stored file through a storage's write transaction
// (a storage provider or the storage manager: anything with createWriteTxn)
// and commits it, for the storage tests.
//
// Thread safety: the caller's thread; the storage's own rules apply.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "buf/zrbuf.h"
#include "storageprovider/zrurlstoragetxn.h"

namespace zrtest {

// Written in one piece; sizes beyond one buffer block are not needed here.
constexpr size_t kStoredTextBlockBytes = 4096;

template <typename Storage>
void writeStoredText(Storage& storage, const std::wstring& key, const std::string& text) {
  std::unique_ptr<ZrURLStorageTxn> txn;
  ASSERT_EQ(storage.createWriteTxn(key, L"", 0, static_cast<int64_t>(text.size()), txn), 0);
  ZrBuf buf(kStoredTextBlockBytes, false);
  {
    ZrBufPosition in(buf);
    ZrBuf::writeBytes(in, text.data(), text.size());
  }
  ZrBufPosition from(buf);
  ASSERT_TRUE(txn->getHandle().write(from, static_cast<int64_t>(text.size())));
  EXPECT_TRUE(txn->commit());
}

}  // namespace zrtest
