#include "fssync/zrfssyncmigrationprogressadapter.h"

#include "api/zrfssyncmigrationprogresslistener.h"
#include "event/zrplatformevents.h"

namespace ZRIMPL {

namespace {

// The engine's migration events carry no total.
constexpr int kMigrationNoTotal = 0;

}  // namespace

ZrFsSyncMigrationProgressAdapter::ZrFsSyncMigrationProgressAdapter(::ZrTaskManager* manager,
                                                                   ZR::ZrFsSyncMigrationProgressListener* listener)
    : ZrPlatformEventListener(manager), m_listener(listener) {
  startListening();
}

ZrFsSyncMigrationProgressAdapter::~ZrFsSyncMigrationProgressAdapter() { stopListening(); }

bool ZrFsSyncMigrationProgressAdapter::accepts(ZrPlatformEvent* event) {
  return m_listener.load() != nullptr && dynamic_cast<ZrFsDbMigrationProgressEvent*>(event) != nullptr;
}

void ZrFsSyncMigrationProgressAdapter::handle(ZrPlatformEvent* event) {
  auto* progress = dynamic_cast<ZrFsDbMigrationProgressEvent*>(event);
  ZR::ZrFsSyncMigrationProgressListener* listener = m_listener.load();
  if (progress == nullptr || listener == nullptr) return;
  listener->migrationProgress(progress->getState(), progress->getText().c_str(), static_cast<int>(progress->getCount()),
                              kMigrationNoTotal);
}

}  // namespace ZRIMPL
