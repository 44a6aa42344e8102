#pragma once
// ZrStopPointId: the name of one stop point, a place in the sync engine where
// a test driver may hold the thread that reaches it. Each stop point is one
// static ZrStopPointId of the catalogue; its constructor appends it to the
// process-wide list of identifiers, so that list holds every stop point in
// the order the catalogue registers them. The list is never shortened and
// lives to process exit.
//
// Thread safety: identifiers are constructed during static initialisation;
// registered() may be called from any thread afterwards.

#include <string>
#include <vector>

class ZrStopPointId {
 public:
  explicit ZrStopPointId(const wchar_t* name);
  ZrStopPointId(const ZrStopPointId&) = delete;
  ZrStopPointId& operator=(const ZrStopPointId&) = delete;

  const std::wstring& name() const { return m_name; }

  // Copies of the names of every identifier registered so far, in
  // registration order.
  static std::vector<std::wstring> registeredNames();

 private:
  const std::wstring m_name;
};
