#pragma once
// ZrRecursiveDirectoryScanner: walks a folder tree with directory readers
// and reports every entry below the root to visit(). Order mode 0 reports a
// folder after its contents, mode 1 when it is met. Symbolic links are
// reported, never followed. Folders deeper than the maximum depth (100, the
// root at depth 0) are reported through reportMaxDepth and not listed;
// folders that cannot be read through reportError; the walk goes on.
//
// Subclasses provide the three reports. One scan runs on its caller's
// thread; a scanner is reusable but not shared.

#include <deque>
#include <memory>
#include <string>

class ZrDirectoryReader;
class ZrFileStat;

class ZrRecursiveDirectoryScanner {
 public:
  static constexpr int kContentsFirst = 0;
  static constexpr int kFolderFirst = 1;

  explicit ZrRecursiveDirectoryScanner(int orderMode);
  virtual ~ZrRecursiveDirectoryScanner();
  ZrRecursiveDirectoryScanner(const ZrRecursiveDirectoryScanner&) = delete;
  ZrRecursiveDirectoryScanner& operator=(const ZrRecursiveDirectoryScanner&) = delete;

  // Walks the tree below root (root itself is not visited).
  void scan(const std::wstring& root);

  virtual void visit(const std::wstring& path, const ZrFileStat& status) = 0;
  virtual void reportError(const std::wstring& path, int error) = 0;
  virtual void reportMaxDepth(const std::wstring& path) = 0;

 protected:
  int m_maxDepth = 100;

 private:
  void push(const std::wstring& path);

  std::deque<std::unique_ptr<ZrDirectoryReader>> m_stack;
  int m_orderMode;
};
