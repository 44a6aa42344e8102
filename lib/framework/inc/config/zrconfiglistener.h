#pragma once
// ZrConfigListener: the base of every component that takes part in
// configuration. Constructed with the register flag, it joins the
// configuration manager's listener list (in registration order) and then
// receives configure(root) for each configuration file loaded and
// reconfigure(root) for each re-configuration; the root element is valid
// only during the call and until the next load. A listener constructed while
// a file's configuration is being delivered is not registered at all. Only a
// registered listener takes the manager's lock when it goes, so one that
// never joined may be destroyed under locks a configuration hook takes.
//
// The listener owns the validators added to it; they run on the root before
// configure/reconfigure when a load asks for validation.
//
// Thread safety: construction and destruction take the manager's lock; the
// hooks are called with that lock held, on the loading thread.

#include <memory>
#include <string>
#include <vector>

class ZrConfigElement;
class ZrValidator;

class ZrConfigListener {
 public:
  ZrConfigListener(const std::wstring& componentName, bool registerWithManager);
  ZrConfigListener(const ZrConfigListener&) = delete;
  ZrConfigListener& operator=(const ZrConfigListener&) = delete;

  virtual void configure(ZrConfigElement* root) = 0;
  virtual void reconfigure(ZrConfigElement* /*root*/) {}
  // Unregisters, then deletes the validators.
  virtual ~ZrConfigListener();

  // Appends a validator; the listener owns it from now on.
  void addValidator(ZrValidator* validator);
  const std::wstring& getComponentName() const { return m_componentName; }

 private:
  friend class ZrConfigManager;

  std::wstring m_componentName;
  std::vector<std::unique_ptr<ZrValidator>> m_validators;
  // Whether the manager's list took this listener; set at construction.
  bool m_registered = false;
};
