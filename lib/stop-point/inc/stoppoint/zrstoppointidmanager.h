#pragma once
// ZrStopPointIdManager: the set of known stop points. Created on first use,
// it copies the names of every registered ZrStopPointId (the catalogue),
// in registration order; a name is a known stop point exactly when it is
// in that list. Lives to process exit.
//
// Thread safety: instance() may be called from any thread; the object is
// read-only once created.

#include <string>
#include <unordered_set>
#include <vector>

class ZrStopPointIdManager {
 public:
  static ZrStopPointIdManager* instance();

  ZrStopPointIdManager(const ZrStopPointIdManager&) = delete;
  ZrStopPointIdManager& operator=(const ZrStopPointIdManager&) = delete;

  // Every known name, in registration order.
  const std::vector<std::wstring>& names() const { return m_names; }
  bool isKnown(const std::wstring& name) const { return m_known.count(name) != 0; }

 private:
  ZrStopPointIdManager();

  const std::vector<std::wstring> m_names;
  const std::unordered_set<std::wstring> m_known;
};
