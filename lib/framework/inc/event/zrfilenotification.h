#pragma once
// ZrFileNotification: one change of a transfer list as the sync status
// manager tells it to a ZrFileNotificationListener: the path id of the
// version (the file group's datastore id, "/" and the version key), the
// path id of the entry ahead of it (may be empty) and whether it is
// scheduled. Built on the caller's stack for one call: a listener copies
// what it keeps.
//
// A plain value type: one object is not to be changed by two threads at
// once.

#include <utility>

#include "util/zrpath.h"

class ZrFileNotification {
 public:
  ZrFileNotification() = default;
  ZrFileNotification(ZrPath pathId, ZrPath precedingPathId, bool scheduled)
      : m_pathId(std::move(pathId)), m_precedingPathId(std::move(precedingPathId)), m_scheduled(scheduled) {}
  ZrFileNotification(const ZrFileNotification&) = default;
  ZrFileNotification& operator=(const ZrFileNotification&) = default;
  virtual ~ZrFileNotification();

  ZrPath m_pathId;
  ZrPath m_precedingPathId;
  bool m_scheduled = false;
};
