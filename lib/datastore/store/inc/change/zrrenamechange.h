#pragma once
// ZrRenameChange: a change that gave the item a new name; carries the old
// ("rename_old") and the new ("rename_new") name, both required when loading.
//
// Thread safety: none, as for every change.

#include <string>

#include "change/zrchange.h"

class ZrRenameChange : public ZrChange {
 public:
  ZrRenameChange() = default;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getOldName() const { return m_oldName; }
  void setOldName(const std::wstring& name) { m_oldName = name; }
  const std::wstring& getNewName() const { return m_newName; }
  void setNewName(const std::wstring& name) { m_newName = name; }

 private:
  std::wstring m_oldName;  // "rename_old"
  std::wstring m_newName;  // "rename_new"
};
