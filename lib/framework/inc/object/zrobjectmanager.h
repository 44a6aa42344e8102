#pragma once
// ZrObjectManager: the process-wide registry of object factories, by type
// name and by run-time class. It turns a type name, a dotted type path or a
// record's object type into a new object of the nearest registered class
// (a plain ZrObject when nothing matches; never an error).
//
// Registration completes ancestor chains whatever the order: a factory
// registered before its parent gets the parent's ancestors appended when the
// parent registers. Registering the same factory again changes nothing.
//
// Thread safety: all members may be called from any thread. One mutex guards
// both maps; it is held for each registration and lookup and never while an
// object is created or loaded (a factory's create and an object's load may
// themselves use the manager).

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "object/zrobjectfactory.h"
#include "platform/zrmutex.h"

class ZrObject;
class ZrObjectType;
class ZrRecord;

class ZrObjectManager {
 public:
  // The singleton, created on first use (thread-safe).
  static ZrObjectManager& instance();

  ZrObjectManager(const ZrObjectManager&) = delete;
  ZrObjectManager& operator=(const ZrObjectManager&) = delete;

  // Registers a factory that lives for the rest of the process.
  void registerFactory(ZrObjectFactory& factory);

  // The factory registered under exactly typeName, else the default factory.
  ZrObjectFactory& getFactory(std::wstring_view typeName);
  // The factory registered for the object's run-time class, else the default.
  ZrObjectFactory& getFactory(const ZrObject& object);
  // The factory of plain ZrObject, with the root type.
  ZrObjectFactory& getDefaultFactory() { return m_defaultFactory; }

  // A new object of the first registered class among the type's components
  // (most-derived first), else a plain ZrObject. Abstract classes throw.
  std::unique_ptr<ZrObject> createObject(const ZrObjectType& type);
  // createObject with the record's object type, then load of the record.
  std::unique_ptr<ZrObject> createFromRecord(const ZrRecord& record);
  // createObject of the type named by the dotted text.
  std::unique_ptr<ZrObject> createByName(std::wstring_view typePath);

 private:
  ZrObjectManager();
  ~ZrObjectManager() = default;

  ZrObjectFactory* findLocked(const std::wstring& name) const ZR_REQUIRES(m_mutex);

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::wstring_view s) const { return std::hash<std::wstring_view>()(s); }
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const { return a == b; }
  };

  ZrMutex m_mutex;
  ZrObjectFactory m_defaultFactory;
  std::unordered_map<std::wstring, ZrObjectFactory*, NameHash, NameEq> m_byName ZR_GUARDED_BY(m_mutex);
  std::unordered_map<std::type_index, ZrObjectFactory*> m_byClass ZR_GUARDED_BY(m_mutex);
};
