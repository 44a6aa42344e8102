#pragma once
// ZrSqliteParentOpStub: carries a parent specification (ZrParentSpec) of a
// query test into the SQLite query generator, which compiles it into the
// condition that selects the parents: the records whose path is the vector
// path of a live membership with the stub's vector name, held by a record of
// the stub's bucket. The generator builds one per such test; it is never
// stored, sent or tested in memory (test lets every record pass: the
// statement has already selected).
//
// Thread safety: a plain value; one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "query/zrmemberop.h"

class ZrSqliteParentOpStub : public ZrMemberOp {
 public:
  static constexpr wchar_t kNotScoped[] = L"parent op not scoped to valid bucket id";

  // Throws ZrSqliteException (kNotScoped, logged on "datastore.testop") for
  // a negative bucket id: the path of the query lies in no bucket.
  ZrSqliteParentOpStub(std::wstring vectorName, int32_t bucketId);
  ZrSqliteParentOpStub(const ZrSqliteParentOpStub& other) = default;
  ~ZrSqliteParentOpStub() override;

  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;

  const std::wstring& getVectorName() const { return m_vectorName; }
  int32_t getBucketId() const { return m_bucketId; }

 private:
  std::wstring m_vectorName;
  int32_t m_bucketId;
};
