#include "object/zrobjectmanager.h"

#include "object/zrobject.h"
#include "platform/zrmutex.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"

ZrObjectManager& ZrObjectManager::instance() {
  // Function-local static: created on first use (also from static
  // initialisers of other files), thread-safe.
  static ZrObjectManager s_instance;
  return s_instance;
}

ZrObjectManager::ZrObjectManager() : m_defaultFactory(typeid(ZrObject), L"ZrObject", L"ZrObject") {
  registerFactory(m_defaultFactory);
}

ZrObjectFactory* ZrObjectManager::findLocked(const std::wstring& name) const {
  const auto it = m_byName.find(name);
  return it == m_byName.end() ? nullptr : it->second;
}

void ZrObjectManager::registerFactory(ZrObjectFactory& factory) {
  ZrMutexLock lock(m_mutex);
  ZrObjectType& type = factory.m_type;
  const auto known = m_byName.find(type.getName());
  if (known != m_byName.end() && known->second == &factory) return;  // already registered

  if (type.hasComponents()) {
    // 1. Learn the ancestors of the most distant known ancestor.
    if (const ZrObjectFactory* ancestor = findLocked(type.getComponents().back());
        ancestor != nullptr && ancestor != &factory) {
      const std::vector<std::wstring> more = ancestor->m_type.getComponents();
      for (size_t i = 1; i < more.size(); ++i) type.appendComponent(more[i]);
    }
    // 2. Extend every earlier-registered descendant whose chain ends here.
    const std::wstring& name = type.getName();
    const std::vector<std::wstring>& mine = type.getComponents();
    for (auto& entry : m_byName) {
      ZrObjectFactory* other = entry.second;
      if (other == &factory) continue;
      if (other->m_type.getComponents().empty()) continue;  // the root type ends in "ZrObject"
      if (other->m_type.getComponents().back() != name) continue;
      for (size_t i = 1; i < mine.size(); ++i) other->m_type.appendComponent(mine[i]);
    }
  }
  // 3. Store (replacing an earlier factory of the same name).
  m_byName[type.getName()] = &factory;
  m_byClass[factory.m_classId] = &factory;
}

ZrObjectFactory& ZrObjectManager::getFactory(std::wstring_view typeName) {
  ZrMutexLock lock(m_mutex);
  const auto it = m_byName.find(typeName);
  return it == m_byName.end() ? m_defaultFactory : *it->second;
}

ZrObjectFactory& ZrObjectManager::getFactory(const ZrObject& object) {
  ZrMutexLock lock(m_mutex);
  const auto it = m_byClass.find(std::type_index(typeid(object)));
  return it == m_byClass.end() ? m_defaultFactory : *it->second;
}

std::unique_ptr<ZrObject> ZrObjectManager::createObject(const ZrObjectType& type) {
  ZrObjectFactory* selected = &m_defaultFactory;
  {
    ZrMutexLock lock(m_mutex);
    for (const std::wstring& component : type.getComponents()) {
      if (ZrObjectFactory* f = findLocked(component)) {
        selected = f;
        break;
      }
    }
  }
  // The mutex is released: create may use the manager itself.
  return selected->create();
}

std::unique_ptr<ZrObject> ZrObjectManager::createByName(std::wstring_view typePath) {
  // The pieces of the dotted text are the type's components (an empty piece
  // or "ZrObject" matches nothing of its own), so they are looked up in place.
  ZrObjectFactory* selected = &m_defaultFactory;
  {
    ZrMutexLock lock(m_mutex);
    size_t start = 0;
    while (start < typePath.size()) {
      size_t dot = typePath.find(L'.', start);
      if (dot == std::wstring_view::npos) dot = typePath.size();
      const std::wstring_view piece = typePath.substr(start, dot - start);
      if (!piece.empty() && piece != ZrObjectType::rootName()) {
        if (const auto it = m_byName.find(piece); it != m_byName.end()) {
          selected = it->second;
          break;
        }
      }
      start = dot + 1;
    }
  }
  return selected->create();
}

std::unique_ptr<ZrObject> ZrObjectManager::createFromRecord(const ZrRecord& record) {
  std::unique_ptr<ZrObject> object = createByName(record.getObjectTypePath());
  object->load(record);
  return object;
}

void zrRegisterObjectFactory(ZrObjectFactory& factory) { ZrObjectManager::instance().registerFactory(factory); }
