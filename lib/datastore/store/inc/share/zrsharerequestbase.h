#pragma once
// ZrShareRequestBase: the common part of the share requests the client
// writes into the datastore for the service to carry out (add or remove a
// recipient, change permission sets, mail the members). The service reports
// progress in "status_code" and "status_txt". "col_paths" lists the target
// collections (shared folders).
//
// Each request class names a target vector ("pending_shares" for an add
// request, and so on; empty for some): adding a target also enters the
// request in that vector of the target collection, through a membership of
// the request's own. The name is fixed by the class and not stored.
//
// "col_paths" is stored as a list of path values in fields named by the
// ten-digit zero-padded index, ended by a null field; loading stops at the
// first missing, null or non-path element.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrShareRequestBase : public ZrDatastoreObject {
 public:
  ZrShareRequestBase() = default;
  ZrShareRequestBase(const ZrShareRequestBase&) = default;
  ZrShareRequestBase& operator=(const ZrShareRequestBase&) = default;
  ~ZrShareRequestBase() override;

  void exchange(ZrRecordExchange& ex) override;

  // Appends the id; with a target vector name, also enters the request in
  // that vector of the collection unless it is there already.
  void addColPath(const ZrDsId& collection);
  // Removes the first listed id equal to the collection and the request's
  // membership in the collection's target vector. An id not listed changes
  // nothing.
  void removeColPath(const ZrDsId& collection);

  const std::wstring& getTargetVectorName() const { return m_targetVectorName; }

  uint32_t getStatusCode() const { return m_statusCode; }
  void setStatusCode(uint32_t code) { m_statusCode = code; }
  const std::wstring& getStatusText() const { return m_statusText; }
  void setStatusText(const std::wstring& text) { m_statusText = text; }
  const std::vector<ZrDsId>& getColPaths() const { return m_colPaths; }

 protected:
  explicit ZrShareRequestBase(const wchar_t* targetVectorName) : m_targetVectorName(targetVectorName) {}

 private:
  std::wstring m_targetVectorName;
  uint32_t m_statusCode = 0;
  std::wstring m_statusText;
  std::vector<ZrDsId> m_colPaths;
};
