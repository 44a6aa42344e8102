/*
 * Holds one process-wide registry pointer and passes database open, close and destroy
 * announcements on to it. Installing and uninstalling take the lock exclusively, while an
 * announcement holds it shared for the length of the registry's call, so uninstall returns only
 * after running announcements have finished. With no registry installed an announcement does
 * nothing.
 */
#include "db/zrdatabaseregistry.h"

#include <mutex>
#include <shared_mutex>

namespace {

// Guards g_registry. Never destroyed, so databases that close during
// process exit still find it.
std::shared_mutex& registryLock() {
  static auto* const lock = new std::shared_mutex();
  return *lock;
}

ZrDatabaseRegistry* g_registry = nullptr;

}  // namespace

void ZrDatabaseRegistry::install(ZrDatabaseRegistry* registry) {
  std::unique_lock<std::shared_mutex> guard(registryLock());
  g_registry = registry;
}

void ZrDatabaseRegistry::uninstall(ZrDatabaseRegistry* registry) {
  std::unique_lock<std::shared_mutex> guard(registryLock());
  // After A has been replaced by B, uninstalling A leaves B in place.
  if (g_registry == registry) g_registry = nullptr;
}

ZrDatabaseRegistry* ZrDatabaseRegistry::installed() {
  std::shared_lock<std::shared_mutex> guard(registryLock());
  return g_registry;
}

void ZrDatabaseRegistry::announceOpened(ZrDatabase* database) {
  std::shared_lock<std::shared_mutex> guard(registryLock());
  // The registry must not install or uninstall from inside this call: a shared_mutex held shared
  // cannot be taken exclusively by the same thread.
  if (g_registry) g_registry->registerDatabase(database);
}

void ZrDatabaseRegistry::announceClosed(ZrDatabase* database) {
  std::shared_lock<std::shared_mutex> guard(registryLock());
  if (g_registry) g_registry->unregisterDatabase(database);
}

void ZrDatabaseRegistry::announceDestroyed(ZrDatabase* database) {
  std::shared_lock<std::shared_mutex> guard(registryLock());
  if (g_registry) g_registry->forgetDatabase(database);
}
