/*
 * Describes one file system change as a kind plus change bits, with a source path, a destination
 * path and the time it was created. A listener can strip a side it does not care about, and the
 * text forms serve logs and audit dumps.
 */
#include "fsevent/zrfsevent.h"

#include <utility>

#include "audit/zrauditdump.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "util/zrclock.h"

namespace {

ZrLogger* eventLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.watcher.volume");
  return s_log;
}

// Indexed by the kind bits of the flags, so the order must match the kind values.
constexpr const wchar_t* kKindWords[] = {L"edit", L"delete", L"add", L"move"};

struct ChangeWord {
  uint8_t bit;
  const wchar_t* word;
};
constexpr ChangeWord kChangeWords[] = {
    {ZrFsEvent::kData, L"data"},
    {ZrFsEvent::kXattr, L"xattr"},
    {ZrFsEvent::kFinder, L"finder"},
    {ZrFsEvent::kRsrc, L"rsrc"},
};

}  // namespace

ZrFsEvent::ZrFsEvent() : time(ZrClock::current().wallMillis()) {}

ZrFsEvent::ZrFsEvent(uint8_t f, std::wstring s, std::wstring d)
    : flags(f), src(std::move(s)), dst(std::move(d)), time(ZrClock::current().wallMillis()) {}

// Gives the kind word, then each change word set: an add with data reads "add|data".
std::wstring ZrFsEvent::flagsText(uint8_t flags) {
  std::wstring text = kKindWords[flags & kKindMask];
  for (const auto& change : kChangeWords) {
    if (flags & change.bit) {
      text += L'|';
      text += change.word;
    }
  }
  return text;
}

bool ZrFsEvent::dropSides(bool dropSource, bool dropDestination) {
  uint8_t next = flags;
  if (dropSource) next &= static_cast<uint8_t>(~kSourceBit);
  // Keeps the source bit alone, so the change bits go together with the destination they describe.
  if (dropDestination) next &= kSourceBit;
  if (next == 0) {
    // Logged before the flags are cleared, while the event still prints in full.
    ZR_LOG(eventLog(), ZR_LOG_DEBUG2, L"dropped " << *this);
    flags = 0;
    return true;
  }
  // A move that loses its source goes on as an add, and the log names the lost part as "delete".
  if (next != flags) {
    ZR_LOG(eventLog(), ZR_LOG_DEBUG1,
           L"dropped " << flagsText(static_cast<uint8_t>(flags & ~next)) << L" from " << *this);
    flags = next;
  }
  return flags == 0;
}

void ZrFsEvent::dump(ZrAuditDump& dump) const {
  dump.startElement(L"event");
  dump.writeAttribute(L"type", flagsText(flags));
  if (!src.empty()) dump.writeAttribute(L"src", src);
  if (!dst.empty()) dump.writeAttribute(L"dst", dst);
  dump.writeAttribute(L"time", time);
  dump.endElement();
}

std::wostream& operator<<(std::wostream& os, const ZrFsEvent& event) {
  os << ZrFsEvent::flagsText(event.flags);
  if (event.hasSource()) os << L" \"" << event.src << L'"';
  if (event.hasDestination()) os << L" \"" << event.dst << L'"';
  return os;
}
