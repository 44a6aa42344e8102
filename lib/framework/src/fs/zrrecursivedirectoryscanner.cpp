#include "fs/zrrecursivedirectoryscanner.h"

#include "fs/zrdirectoryreader.h"
#include "fs/zrfilestat.h"

ZrRecursiveDirectoryScanner::ZrRecursiveDirectoryScanner(int orderMode) : m_orderMode(orderMode) {}

ZrRecursiveDirectoryScanner::~ZrRecursiveDirectoryScanner() = default;

void ZrRecursiveDirectoryScanner::push(const std::wstring& path) {
  auto reader = std::make_unique<ZrDirectoryReader>(path);
  const int error = reader->open();
  if (error != 0) {
    reportError(path, error);
    return;
  }
  if (static_cast<int>(m_stack.size()) > m_maxDepth) {
    reportMaxDepth(path);
    return;
  }
  m_stack.push_back(std::move(reader));
}

void ZrRecursiveDirectoryScanner::scan(const std::wstring& root) {
  m_stack.clear();
  push(root);
  while (!m_stack.empty()) {
    ZrDirectoryReader& top = *m_stack.back();
    int error = 0;
    if (top.next(error)) {
      const ZrFileStat& status = top.getStatus();
      // Symbolic links are entries of their own (never directories here), so
      // a link to a folder is reported and not descended into.
      if (!status.isDirectory() || m_orderMode == kFolderFirst) visit(top.getFullPath(), status);
      if (status.isDirectory()) push(top.getFullPath());
      continue;
    }
    // A read that failed part-way ends the folder; say so.
    if (error != 0) reportError(top.getDirectory(), error);
    m_stack.pop_back();
    if (m_orderMode == kContentsFirst && !m_stack.empty()) {
      ZrDirectoryReader& parent = *m_stack.back();
      visit(parent.getFullPath(), parent.getStatus());
    }
  }
}
