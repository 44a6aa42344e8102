#pragma once
// ZrDirAuditDump: writes a folder tree into an audit dump. audit(root) writes
// an "fsroot" element with the root's path and status, and inside it one
// "file" element per file and folder below the root (a folder before its
// contents) with its path and status; folders that cannot be read, a root
// whose status cannot be read and folders deeper than the scan limit become
// "error" elements, and the walk goes on.
//
// Status attributes: "created" and "modified" (local time, empty when 0),
// "size", "ino" and "attr" (the names of the attribute bits).
//
// Writes to a dump it does not own, which must outlive it. Runs on its
// caller's thread; one audit at a time.

#include <string>

#include "fs/zrrecursivedirectoryscanner.h"

class ZrAuditDump;
class ZrFileStat;

class ZrDirAuditDump : public ZrRecursiveDirectoryScanner {
 public:
  static constexpr wchar_t kMaxDepthText[] = L"interrupting scan at max depth, possible fs loop";

  explicit ZrDirAuditDump(ZrAuditDump& dump);
  ~ZrDirAuditDump() override;

  // One "fsroot" element for the tree at root.
  void audit(const std::wstring& root);

  // A "file" element.
  void visit(const std::wstring& path, const ZrFileStat& status) override;
  // An "error" element with the code given and its system text.
  void reportError(const std::wstring& path, int error) override;
  // An "error" element naming the depth limit.
  void reportMaxDepth(const std::wstring& path) override;

 private:
  void writeStatus(const ZrFileStat& status);

  ZrAuditDump* m_dump;
};
