#pragma once
// ZrObjectType: the type of an object, as the list of its own name and its
// ancestors' names (most-derived first) up to, but excluding, the root
// "ZrObject", kept together with the dotted type path of that list
// ("ZrFolder.ZrCollection.ZrDatastoreObject"). A type without components is
// the root type; its name is "ZrObject". The root name is never a component.
//
// Serialized as the component count (varint) followed by each component as a
// length-prefixed UTF-8 string.
//
// A plain value type: copies are independent (they share one immutable
// description until one of them changes); one object is not to be changed by
// two threads at once.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "buf/zrserializable.h"

class ZrObjectType : public ZrSerializable {
 public:
  // The name of the root type; never stored as a component.
  static const std::wstring& rootName();

  ZrObjectType() = default;
  // The root type, then setTypePath(typePath). Paths met recently on the
  // same thread are not parsed again.
  explicit ZrObjectType(std::wstring_view typePath);
  ZrObjectType(const ZrObjectType&) = default;
  ZrObjectType& operator=(const ZrObjectType&) = default;
  ZrObjectType(ZrObjectType&&) noexcept = default;
  ZrObjectType& operator=(ZrObjectType&&) noexcept = default;

  // Appends name to the components and to the type path, unless it is the
  // root name.
  void appendComponent(std::wstring_view name);
  // Clears the type, then appends every piece of the dotted text, left to
  // right. Empty pieces are kept as empty components wherever they lie (a
  // trailing "." adds an empty last component), so that setTypePath of the
  // path of a type whose components hold no "." gives that type back. An
  // empty text, or one that leaves a single empty component (".ZrObject"),
  // gives the root type, whose path is empty too.
  void setTypePath(std::wstring_view typePath);
  // Back to the root type.
  void clear();

  const std::wstring& getTypePath() const { return data().typePath; }
  // The type path as UTF-8 (each UTF-16 unit on its own), as records store it.
  const std::string& getTypePathUtf8() const { return data().typePathUtf8; }
  const std::wstring& getRootName() const { return rootName(); }
  const std::vector<std::wstring>& getComponents() const { return data().components; }
  size_t getComponentCount() const { return data().components.size(); }
  bool hasComponents() const { return m_data && !m_data->components.empty(); }

  // The most-derived name, or "ZrObject" for the root type.
  const std::wstring& getName() const;
  // True when name is one of the components or the root name.
  bool isA(std::wstring_view name) const;
  // True when this type is other or derives from it.
  bool isA(const ZrObjectType& other) const;
  // The type one step up; false (and parent untouched) with fewer than two
  // components.
  bool getParentType(ZrObjectType& parent) const;

  // Writes the components joined with ".".
  void print(std::wostream& os) const;

  void write(ZrBufPosition& position) const override;
  // Hostile input: a component count larger than the bytes left is refused
  // with ZrIoException "Incomplete Read" before anything is read.
  void read(ZrBufPosition& position) override;

  // Same component list.
  bool operator==(const ZrObjectType& other) const {
    return m_data == other.m_data || data().components == other.data().components;
  }
  bool operator!=(const ZrObjectType& other) const { return !(*this == other); }

 private:
  struct Data {
    std::wstring typePath;
    std::string typePathUtf8;
    std::vector<std::wstring> components;
  };
  static const Data& emptyData();
  const Data& data() const { return m_data ? *m_data : emptyData(); }
  // The description, made private to this object before a change.
  Data& mutableData();

  // Null for the root type.
  std::shared_ptr<const Data> m_data;
};

std::wostream& operator<<(std::wostream& os, const ZrObjectType& type);
