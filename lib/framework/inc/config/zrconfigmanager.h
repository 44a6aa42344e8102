#pragma once
// ZrConfigManager: the process-wide owner of the core's parsed configuration.
//
// It parses the configuration file, expands "include" elements (other files
// spliced into the tree), keeps the table of properties (NAME=value) that
// "${NAME}" references in attribute values are replaced with, and delivers
// the root element to every registered ZrConfigListener in registration
// order. A later configuration text from the service is delivered as a
// re-configuration. Each load replaces the tree: elements of the previous
// tree must not be used after the next load.
//
// Failures never end the process: a file that cannot be parsed, an include
// that cannot be read, or a refused configuration text throws
// ZrConfigException; exceptions of listeners and validators propagate too.
//
// Thread safety: every operation takes the manager's recursive lock, and
// listeners are called with it held. The property table and the current
// file name are also guarded by a small leaf lock, so element reads (which
// hold the element lock) can substitute properties and name the file without
// taking the manager's lock. Lock order: manager, element, leaf.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "text/zrunicode.h"

class ZrConfigElement;
class ZrConfigListener;
template <typename T>
class ZrXmlFileParser;

class ZrConfigManager {
 public:
  static ZrConfigManager* instance();

  ZrConfigManager(const ZrConfigManager&) = delete;
  ZrConfigManager& operator=(const ZrConfigManager&) = delete;

  // Parses the file (the last one given when fileName is null), expands its
  // includes and delivers the root to every listener: validators first when
  // validate is set, then reconfigure when reconfigure is set, else configure.
  // Throws ZrConfigException naming the file when it cannot be parsed or an
  // include cannot be expanded; the root is then null and no listener is
  // called.
  void loadConfiguration(const wchar_t* fileName, bool validate, bool reconfigure);

  // The longest configuration text from the service that is parsed, in
  // characters: 4 Mi. A whole configuration (log manager, event loop, task
  // manager and the like) is a few kilobytes, a log manager with thousands
  // of logger elements some hundreds; parsing takes about sixteen bytes of
  // memory per character of text.
  static constexpr size_t kMaxConfigurationTextLength = size_t{4} << 20;

  // Parses a configuration text from the service and delivers it as a
  // re-configuration. Include elements in it are removed unexpanded (logged):
  // a remote text never names local files. A text longer than
  // kMaxConfigurationTextLength is refused unparsed, and one that does not
  // parse is refused, both with ZrConfigException; the current configuration
  // stays.
  void configureFromString(const std::wstring& xmlText);
  // True while configureFromString delivers a text from the service, so a
  // listener can hold such a text to tighter rules (log files, for one, stay
  // under the log and data directories). Read it from a listener's hook.
  bool isDeliveringServiceText() const { return m_deliveringServiceText; }

  // Adds properties from lines "NAME=value" (split at the first "=", nothing
  // trimmed); lines without "=" or starting with it are ignored.
  void readProperties(const std::wstring& text);

  // The current root element; null before a load and after a failed one.
  ZrConfigElement* getRootElement();

  // Replaces, for each property in ascending name order, the first
  // occurrence of "${name}" with its value. Unknown references stay.
  std::wstring substituteProperties(const std::wstring& text);

  // One include pass over the current tree. Returns whether any include was
  // expanded. Throws ZrConfigException when an include file is missing or not
  // well-formed.
  bool processIncludes();

  // The main file last given to loadConfiguration (empty before). Read it on
  // the loading thread; currentFileName is the copy for any thread.
  const std::wstring& getFileName() const { return m_fileName; }
  std::wstring currentFileName() const;

  // The client's start-up load: readProperties("DataDirectory=" + dir), then
  // "sdk_override.conf" in dir when it exists, else "sdk.conf" when it
  // exists, loaded with validate off and reconfigure off. Returns the path
  // loaded or an empty text. Throws ZrConfigException.
  std::wstring loadDataDirectoryConfiguration(const std::wstring& dataDirectory);

  ZrRecursiveMutex& lock() ZR_RETURN_CAPABILITY(m_lock) { return m_lock; }

 private:
  friend class ZrConfigListener;
  using Parser = ZrXmlFileParser<ZrConfigElement>;

  ZrConfigManager();
  ~ZrConfigManager() = delete;

  // False when the listener was not added (a file is being delivered).
  bool addListener(ZrConfigListener* listener);
  void removeListener(ZrConfigListener* listener);
  ZrConfigElement* parseMainFile() ZR_REQUIRES(m_lock);
  void expandIncludes() ZR_REQUIRES(m_lock);
  void deliver(bool validate, bool reconfigure) ZR_REQUIRES(m_lock);
  void setFileName(const std::wstring& fileName);
  std::wstring resolveIncludePath(const std::wstring& fileName) const ZR_REQUIRES(m_lock);

  // The manager's lock. Recursive: deliver calls the listeners under it, and
  // a listener's configure that asks for a process-wide component the first
  // time (ZrProtocolManager::instance -> ZrListenerSingleton::get) takes it
  // again, as the new component's addListener does. Its own paths re-enter
  // too: loadDataDirectoryConfiguration -> readProperties and
  // loadConfiguration, parseMainFile -> expandIncludes -> processIncludes.
  ZrRecursiveMutex m_lock;
  std::shared_ptr<Parser> m_parser ZR_GUARDED_BY(m_lock);
  ZrConfigElement* m_root ZR_GUARDED_BY(m_lock) = nullptr;
  // Changed under both locks; read under either (getFileName on the loading
  // thread, with the manager's lock).
  std::wstring m_fileName;
  std::vector<ZrConfigListener*> m_listeners ZR_GUARDED_BY(m_lock);
  std::map<std::wstring, std::wstring, zr::Utf16Less> m_properties ZR_GUARDED_BY(m_leafLock);
  bool m_notifying ZR_GUARDED_BY(m_lock) = false;
  // Set under the manager's lock; read by listeners it calls.
  bool m_deliveringServiceText = false;
  std::wstring m_configDirectory ZR_GUARDED_BY(m_lock);
  size_t m_includesExpanded ZR_GUARDED_BY(m_lock) = 0;

  // Guards m_properties, and m_fileName against readers on other threads
  // (the manager's lock is held as well whenever m_fileName changes).
  mutable ZrMutex m_leafLock ZR_ACQUIRED_AFTER(m_lock);
};
