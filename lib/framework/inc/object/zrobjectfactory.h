#pragma once
// Object factories: one per registered class, creating empty instances of it
// by type name (through ZrObjectManager).
//
// A factory holds the ZrObjectType of its class (at construction its own name
// and its parent's, either dropped when it is "ZrObject"; the manager extends
// it with further ancestors as they register) and the class's run-time
// identity. ZrObjectFactoryT<T> creates a default-constructed T;
// ZrObjectFactoryAbstractT<T> stands for an abstract class and refuses to
// create ("Cannot instantiate abstract class: " and the type name).
//
// Factories live for the whole process; the manager keeps plain pointers to
// them. The type of a factory changes only inside registerFactory, under the
// manager's mutex; after start-up it is only read.
//
// Registering without relying on static initialisers (which a static
// library's unreferenced object files never run): each library keeps one
// table of its record types, a row per type,
//   zrConcreteType<ZrVersion>(L"ZrVersion", L"ZrObject"),
//   zrAbstractType<ZrTestOp>(L"ZrTestOp", L"ZrObject"),
// that start-up hands to zrRegisterObjectTypes. Each row's registration
// creates the class's one factory on first use and registers it; running a
// table again is harmless.

#include <cstddef>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "object/zrobject.h"
#include "record/zrobjecttype.h"

class ZrObjectManager;

class ZrObjectFactory {
 public:
  // The type starts as the root type; name and then parentName are appended
  // (ZrObjectType::appendComponent drops "ZrObject").
  ZrObjectFactory(const std::type_info& classId, std::wstring_view name, std::wstring_view parentName);
  ZrObjectFactory(const ZrObjectFactory&) = delete;
  ZrObjectFactory& operator=(const ZrObjectFactory&) = delete;
  virtual ~ZrObjectFactory();

  // A new object of the factory's class; the base creates a plain ZrObject.
  virtual std::unique_ptr<ZrObject> create() const;

  const ZrObjectType& getObjectType() const { return m_type; }
  const std::wstring& getName() const { return m_type.getName(); }
  std::type_index getClassId() const { return m_classId; }

 protected:
  // Throws ZrRecordException "Cannot instantiate abstract class: <name>".
  [[noreturn]] void throwAbstract() const;

 private:
  friend class ZrObjectManager;
  ZrObjectType m_type;
  std::type_index m_classId;
};

template <class T>
class ZrObjectFactoryT : public ZrObjectFactory {
 public:
  ZrObjectFactoryT(std::wstring_view name, std::wstring_view parentName)
      : ZrObjectFactory(typeid(T), name, parentName) {}
  std::unique_ptr<ZrObject> create() const override { return std::make_unique<T>(); }
};

template <class T>
class ZrObjectFactoryAbstractT : public ZrObjectFactory {
 public:
  ZrObjectFactoryAbstractT(std::wstring_view name, std::wstring_view parentName)
      : ZrObjectFactory(typeid(T), name, parentName) {}
  std::unique_ptr<ZrObject> create() const override { throwAbstract(); }
};

// Registers an existing factory with the object manager (defined beside the
// manager; declared here so the templates below need no manager header).
void zrRegisterObjectFactory(ZrObjectFactory& factory);

// The one factory of class T, created and registered on first call.
template <class T>
ZrObjectFactory& zrRegisterObjectFactory(std::wstring_view name, std::wstring_view parentName) {
  static ZrObjectFactoryT<T> factory(name, parentName);
  zrRegisterObjectFactory(factory);
  return factory;
}

template <class T>
ZrObjectFactory& zrRegisterAbstractObjectFactory(std::wstring_view name, std::wstring_view parentName) {
  static ZrObjectFactoryAbstractT<T> factory(name, parentName);
  zrRegisterObjectFactory(factory);
  return factory;
}

// One row of a library's type table: the registered name, the parent's name
// and the registration of the class's factory.
struct ZrObjectTypeRow {
  const wchar_t* name;
  const wchar_t* parent;
  bool abstract;
  ZrObjectFactory& (*registerFactory)(std::wstring_view name, std::wstring_view parentName);
};

template <class T>
constexpr ZrObjectTypeRow zrConcreteType(const wchar_t* name, const wchar_t* parent) {
  return {name, parent, false, &zrRegisterObjectFactory<T>};
}

template <class T>
constexpr ZrObjectTypeRow zrAbstractType(const wchar_t* name, const wchar_t* parent) {
  return {name, parent, true, &zrRegisterAbstractObjectFactory<T>};
}

// Registers the factory of every row, in table order.
template <size_t N>
void zrRegisterObjectTypes(const ZrObjectTypeRow (&rows)[N]) {
  for (const ZrObjectTypeRow& row : rows) row.registerFactory(row.name, row.parent);
}
