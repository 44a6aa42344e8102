#pragma once
// ZrPendingRootFolder: a local folder the user asked to sync for which no
// cloud folder exists yet. The desktop application creates, reads and
// removes it; its path is this computer's and is checked with
// ZrLocalPathValidator before anything acts on it. Its access flags "f" are
// 12 (the base default is 15).
//
// Record, after the datastore object's fields: "path" and "folder_tag"
// (optional texts, flags 128) and "exclude_set" (optional set of excluded
// sub-folder paths: an existing field is always rewritten, a missing one
// created only for a set that is not empty; a field that cannot be read
// loads as empty).
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <set>
#include <string>

#include "dsobject/zrdatastoreobject.h"

class ZrPendingRootFolder : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kPendingAccessFlags = 12;

  ZrPendingRootFolder();
  ~ZrPendingRootFolder() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getPath() const { return m_path; }
  void setPath(const std::wstring& path) { m_path = path; }
  const std::wstring& getFolderTag() const { return m_folderTag; }
  void setFolderTag(const std::wstring& tag) { m_folderTag = tag; }
  std::set<std::wstring>& getExcludeSet() { return m_excludeSet; }
  const std::set<std::wstring>& getExcludeSet() const { return m_excludeSet; }

 private:
  std::wstring m_path;
  std::wstring m_folderTag;
  std::set<std::wstring> m_excludeSet;
};
