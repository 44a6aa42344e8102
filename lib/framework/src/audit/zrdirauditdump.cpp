#include "audit/zrdirauditdump.h"

#include "audit/zrauditdump.h"
#include "fs/zrfilestat.h"
#include "util/zrsystemtext.h"

ZrDirAuditDump::ZrDirAuditDump(ZrAuditDump& dump) : ZrRecursiveDirectoryScanner(kFolderFirst), m_dump(&dump) {}

ZrDirAuditDump::~ZrDirAuditDump() = default;

void ZrDirAuditDump::audit(const std::wstring& root) {
  m_dump->startElement(L"fsroot");
  m_dump->writeAttribute(L"path", root);
  ZrFileStat status;
  const int rc = ZrFileStat::stat(status, root);
  if (rc != 0) {
    reportError(root, rc);
  } else {
    writeStatus(status);
    if (status.isDirectory()) scan(root);
  }
  m_dump->endElement();
}

void ZrDirAuditDump::writeStatus(const ZrFileStat& status) {
  m_dump->writeAttribute(L"created", formatTime(status.getCreationTime(), false, ZrAuditDump::kTimeFormat));
  m_dump->writeAttribute(L"modified", formatTime(status.getModificationTime(), false, ZrAuditDump::kTimeFormat));
  m_dump->writeAttribute(L"size", status.getFileSize());
  m_dump->writeAttribute(L"ino", status.getFileIndex());
  m_dump->writeAttribute(L"attr", fileAttributeNames(status.getAttributes()));
}

void ZrDirAuditDump::visit(const std::wstring& path, const ZrFileStat& status) {
  m_dump->startElement(L"file");
  m_dump->writeAttribute(L"path", path);
  writeStatus(status);
  m_dump->endElement();
}

void ZrDirAuditDump::reportError(const std::wstring& path, int error) {
  m_dump->startElement(L"error");
  m_dump->writeAttribute(L"path", path);
  m_dump->writeAttribute(L"errno", static_cast<uint32_t>(error));
  m_dump->writeAttribute(L"err", systemErrorText(error));
  m_dump->endElement();
}

void ZrDirAuditDump::reportMaxDepth(const std::wstring& path) {
  m_dump->startElement(L"error");
  m_dump->writeAttribute(L"path", path);
  m_dump->writeAttribute(L"err", kMaxDepthText);
  m_dump->writeAttribute(L"max_depth", static_cast<int32_t>(m_maxDepth));
  m_dump->endElement();
}
