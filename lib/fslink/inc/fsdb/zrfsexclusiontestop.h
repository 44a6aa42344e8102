#pragma once
// ZrFsExclusionTestOp: the test of the engine's "descendants" queries. Of the
// records the query yields, it passes those strictly below the folder (whole
// components of the key), after a given key when one is set, and outside
// the excluded sub-folders of an exclusion set when one is given. Keys
// compare in UTF-16 code-unit order (zr::compareUtf16Units), the order the
// database keeps them in, so a walk that resumes after its last key sees
// every record once.
//
// Record form "ZrFsExclusionTestOp": "r" the folder's munged key text, "m"
// the key text after which records pass (both default ""), and "x", which
// only marks that the operator holds an exclusion set: the set itself never
// goes into a record. Loading a record whose "x" is set (or of another kind)
// throws ZrRecordException "exchange of x failed with status 1": a copy made
// through the record form would lose the set and let excluded records pass,
// so copying such an operator fails instead. Clone shares the set.
//
// Not translated into SQL: a backend tests it record by record, but may read
// only the keys below the folder and after the given key (getKeyRange).
//
// Thread safety: no state changes in test; distinct operators (or clones) on
// distinct threads. The set is only read.

#include <memory>
#include <string>

#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "query/zrtestop.h"

class ZrFsExclusionTestOp : public ZrTestOp {
 public:
  static constexpr char kRootField[] = "r";
  static constexpr char kExclusionsField[] = "x";
  static constexpr char kPreviousField[] = "m";
  // The value "x" holds while the operator holds a set.
  static constexpr uint64_t kHoldsExclusions = 1;

  // Empty texts and no set: passes every record that has a path.
  ZrFsExclusionTestOp() = default;
  // previous may be the empty path (no lower bound); exclusions may be null.
  ZrFsExclusionTestOp(const ZrFsFilePath& root, std::shared_ptr<const ZrFsLocalExclusionSet> exclusions,
                      const ZrFsFilePath& previous);
  // The same after a key text (empty: no lower bound), which need not name
  // a path.
  ZrFsExclusionTestOp(const ZrFsFilePath& root, std::shared_ptr<const ZrFsLocalExclusionSet> exclusions,
                      std::wstring previousKey);
  ~ZrFsExclusionTestOp() override;

  void exchange(ZrRecordExchange& ex) override;
  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool supportsSqlGeneration() const override { return false; }
  // The keys strictly below the folder (root and separator begin them),
  // after the previous key; false when neither is set.
  bool getKeyRange(KeyRange& out) const override;

  const std::wstring& getRoot() const { return m_root; }
  const std::wstring& getPrevious() const { return m_previous; }
  const std::shared_ptr<const ZrFsLocalExclusionSet>& getExclusions() const { return m_exclusions; }

 private:
  std::wstring m_root;
  std::shared_ptr<const ZrFsLocalExclusionSet> m_exclusions;
  std::wstring m_previous;
};
