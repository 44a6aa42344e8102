#pragma once
// ZrDiffUploadStatusEntry: the state of one differential upload as the
// differential sync manager reports it (the target file group's path, the
// version key, the text the manager gives with it, and the state; 0, 6 and
// 7 end a transfer). Carried by status events and by
// ZrDiffTransferStatusEvent.
//
// A plain value type: one object is not to be changed by two threads at
// once.

#include <cstdint>
#include <string>
#include <utility>

#include "util/zrpath.h"

class ZrDiffUploadStatusEntry {
 public:
  // States that end a transfer.
  static constexpr int32_t kStateNone = 0;
  static constexpr int32_t kStateCompleted = 6;
  static constexpr int32_t kStateFailed = 7;

  ZrDiffUploadStatusEntry() = default;
  ZrDiffUploadStatusEntry(ZrPath path, std::wstring key, std::wstring text, int32_t state)
      : m_path(std::move(path)), m_key(std::move(key)), m_text(std::move(text)), m_state(state) {}

  ZrPath m_path;
  std::wstring m_key;
  std::wstring m_text;
  int32_t m_state = kStateNone;
};
