#pragma once
// The framework's start-up table: the order in which the core's singletons
// come into existence and join the lifecycle. It sits above every folder of
// the framework, since it names components of all of them; other libraries
// add their own components with addCoreComponent.
//
// Thread safety: the table is guarded; registerCoreComponents runs once at
// start-up on the main thread.

#include <functional>
#include <string>

class ZrLifecycleListener;
class ZrLifecycleManager;

// Steps of the core's start-up registration.
enum class ZrCoreStepAction {
  kCreate,    // the accessor is called only to bring the component into existence
  kRegister,  // the component the accessor returns is added to the lifecycle manager
};

// Adds the entry of one step of registerCoreComponents. For kCreate the
// accessor's result is ignored (it may return null). Returns false, changing
// nothing, when the step already has an entry.
bool addCoreComponent(int step, ZrCoreStepAction action, const std::wstring& componentName,
                      std::function<ZrLifecycleListener*()> accessor);

// Runs the step table in step order on the given manager (the process-wide
// one by default): each entry's accessor is called, and the components of
// register steps are added as listeners. Steps without an entry are skipped.
void registerCoreComponents(ZrLifecycleManager* manager = nullptr);
