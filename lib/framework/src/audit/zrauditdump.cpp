#include "audit/zrauditdump.h"

#include <ace/FILE_IO.h>

#include "constants/zrstartupconstants.h"
#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "logfile/zrfileappender.h"
#include "object/zrversion.h"
#include "text/zrunicode.h"
#include "text/zrxmltext.h"
#include "util/zrpathutil.h"
#include "util/zrsystemtext.h"

namespace {

ZrLogger* auditLogger() {
  static ZrLogger* const logger = zrGetLogger(L"framework.ZrAuditor");
  return logger;
}

constexpr wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr wchar_t kAuditElement[] = L"audit";

// mkdir's result for a folder that is there already.
constexpr int kFolderExists = 17;

// The appender never rotates and keeps no backups.
constexpr int64_t kNoSizeLimit = 0;
constexpr int kNoBackups = 0;

// Whether the file can be opened for appending (creating it when missing).
// The appender loses its lines silently when it cannot open its file, so the
// open is tried here first.
int probeOpen(const std::wstring& path) {
  ACE_FILE_IO file;
  const int rc = ZrFileOp::open(path, file, ZrFileOp::kOpenWriteOnly | ZrFileOp::kOpenAppend | ZrFileOp::kOpenCreate);
  if (rc == 0) file.close();
  return rc;
}

}  // namespace

ZrAuditDump::ZrAuditDump() = default;

ZrAuditDump::~ZrAuditDump() {
  endElement();
  m_output.reset();
}

bool ZrAuditDump::open(const std::wstring& path) {
  if (m_output) return false;  // opened once
  std::wstring parent;
  if (!zr::getParentDirectory(path, parent)) {
    ZR_LOG_LOC(auditLogger(), ZR_LOG_ERROR, L"audit file \"" << path << L"\" has no folder");
    return false;
  }
  // "/name" has the root as its folder, which is always there.
  if (!parent.empty()) {
    const int rc = ZrFileOp::mkdir(parent, true);
    if (rc != 0 && rc != kFolderExists) {
      ZR_LOG_LOC(auditLogger(), ZR_LOG_ERROR,
                 L"cannot create folder \"" << parent << L"\" for an audit: " << rc << L" " << systemErrorText(rc));
      return false;
    }
  }
  const int rc = probeOpen(path);
  if (rc != 0) {
    ZR_LOG_LOC(auditLogger(), ZR_LOG_ERROR,
               L"cannot open audit file \"" << path << L"\": " << rc << L" " << systemErrorText(rc));
    return false;
  }
  try {
    m_output = std::make_unique<ZrFileAppender>(path, kNoSizeLimit, kNoBackups);
  } catch (...) {
    ZR_LOG_LOC(auditLogger(), ZR_LOG_ERROR, L"cannot open audit file \"" << path << L"\"");
    return false;
  }
  m_line = kDeclaration;
  flushLine();
  startElement(kAuditElement);
  writeAttribute(L"version", zr::clientVersion());
  writeAttribute(L"time", formatNow(kTimeFormat));
  writeSystemDescription();
  return true;
}

void ZrAuditDump::appendIndent(size_t levels) { m_line.append(levels * kIndentPerLevel, L' '); }

void ZrAuditDump::flushLine() {
  m_line += L'\n';
  if (m_output) m_output->write(m_line);
  m_line.clear();
}

void ZrAuditDump::startElement(std::wstring_view name) {
  if (!m_output) return;
  if (!m_pending.empty()) {
    m_line += L'>';
    flushLine();
    m_elements.push_back(std::move(m_pending));
  }
  m_pending.assign(name);
  m_line.clear();
  appendIndent(m_elements.size());
  m_line += L'<';
  m_line += name;
  m_noAttribute = true;
}

void ZrAuditDump::endElement() {
  if (!m_output) return;
  if (!m_pending.empty()) {
    m_pending.clear();
    if (m_noAttribute) {
      m_line.clear();  // neither attributes nor children: no trace
    } else {
      m_line += L" />";
      flushLine();
    }
  } else if (!m_elements.empty()) {
    appendIndent(m_elements.size() - 1);
    m_line += L"</";
    m_line += m_elements.back();
    m_line += L'>';
    flushLine();
    m_elements.pop_back();
  }
  m_noAttribute = true;
}

void ZrAuditDump::appendAttribute(std::wstring_view name, std::wstring_view value) {
  // Attributes belong to a start tag; once it is finished there is no place
  // for them in the document.
  if (!m_output || m_pending.empty()) return;
  m_line += L' ';
  m_line += name;
  m_line += L"=\"";
  m_line += xmlEscape(value);
  m_line += L'"';
  m_noAttribute = false;
}

void ZrAuditDump::writeAttribute(std::wstring_view name, const std::wstring& value) { appendAttribute(name, value); }

void ZrAuditDump::writeAttribute(std::wstring_view name, const wchar_t* value) {
  appendAttribute(name, value ? std::wstring_view(value) : std::wstring_view());
}

void ZrAuditDump::writeAttribute(std::wstring_view name, const char* value) {
  appendAttribute(name, value ? zr::fromNarrow(value) : std::wstring());
}

void ZrAuditDump::writeAttribute(std::wstring_view name, int32_t value) {
  appendAttribute(name, std::to_wstring(value));
}

void ZrAuditDump::writeAttribute(std::wstring_view name, uint32_t value) {
  appendAttribute(name, std::to_wstring(value));
}

void ZrAuditDump::writeAttribute(std::wstring_view name, int64_t value) {
  appendAttribute(name, std::to_wstring(value));
}

void ZrAuditDump::writeAttribute(std::wstring_view name, uint64_t value) {
  appendAttribute(name, std::to_wstring(value));
}

void ZrAuditDump::writeAttribute(std::wstring_view name, bool value) { appendAttribute(name, value ? L"1" : L"0"); }

void ZrAuditDump::writeAttribute(std::wstring_view name, char value) {
  appendAttribute(name, std::to_wstring(static_cast<int>(value)));
}

void ZrAuditDump::writeAttribute(std::wstring_view name, const ZrVersion& value) {
  appendAttribute(name, value.toString());
}

void writeAuditAttributeInt64(ZrAuditDump& dump, std::wstring_view name, int64_t value) {
  dump.writeAttribute(name, value);
}

void writePathAttribute(ZrAuditDump& dump, std::wstring_view name, const std::wstring& path) {
  dump.writeAttribute(name, path);
}

void writeAuditAttributeIfNotDefault(const std::wstring& defaultValue, ZrAuditDump& dump, std::wstring_view name,
                                     const std::wstring& value) {
  if (value != defaultValue) dump.writeAttribute(name, value);
}
