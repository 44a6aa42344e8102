#include <sys/utsname.h>

#include "audit/zrauditdump.h"

void ZrAuditDump::writeSystemDescription() {
  struct utsname names {};
  if (::uname(&names) != 0) return;
  startElement(L"os");
  writeAttribute(L"sysname", static_cast<const char*>(names.sysname));
  writeAttribute(L"nodename", static_cast<const char*>(names.nodename));
  writeAttribute(L"release", static_cast<const char*>(names.release));
  writeAttribute(L"version", static_cast<const char*>(names.version));
  writeAttribute(L"machine", static_cast<const char*>(names.machine));
  endElement();
}
