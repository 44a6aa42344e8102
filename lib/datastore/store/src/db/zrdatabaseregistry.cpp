/*
 * Keeps one process-wide registry pointer and relays the opening, closing and destruction of
 * databases to it. While none is installed, announcements do nothing. The pointer is not owned, so
 * a registry must be uninstalled before it is destroyed.
 */
#include "db/zrdatabaseregistry.h"
#include "platform/zrmutex.h"

#include <mutex>

namespace {

// Guards g_registry. Never destroyed, so databases that close during
// process exit still find it.
ZrSharedMutex& registryLock() {
  static auto* const lock = new ZrSharedMutex();
  return *lock;
}

ZrDatabaseRegistry* g_registry = nullptr;

}  // namespace

void ZrDatabaseRegistry::install(ZrDatabaseRegistry* registry) {
  ZrWriterLock guard(registryLock());
  g_registry = registry;
}

// The writer lock waits for announcements in progress, so none still uses the registry afterwards.
// The comparison keeps one registry from removing another installed since.
void ZrDatabaseRegistry::uninstall(ZrDatabaseRegistry* registry) {
  ZrWriterLock guard(registryLock());
  if (g_registry == registry) g_registry = nullptr;
}

ZrDatabaseRegistry* ZrDatabaseRegistry::installed() {
  ZrReaderLock guard(registryLock());
  return g_registry;
}

// The reader lock spans the callback, so a registry must not install or uninstall from within it.
void ZrDatabaseRegistry::announceOpened(ZrDatabase* database) {
  ZrReaderLock guard(registryLock());
  if (g_registry) g_registry->registerDatabase(database);
}

void ZrDatabaseRegistry::announceClosed(ZrDatabase* database) {
  ZrReaderLock guard(registryLock());
  if (g_registry) g_registry->unregisterDatabase(database);
}

void ZrDatabaseRegistry::announceDestroyed(ZrDatabase* database) {
  ZrReaderLock guard(registryLock());
  if (g_registry) g_registry->forgetDatabase(database);
}
