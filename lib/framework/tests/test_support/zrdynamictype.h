#pragma once
// The dynamic type of the object a pointer (raw or smart) points at, for
// comparing with typeid in tests. Dereferencing a smart pointer is a call,
// so "typeid(*pointer)" would evaluate an expression with side effects.

#include <typeinfo>

namespace zrtest {

template <class Pointer>
const std::type_info& dynamicType(const Pointer& pointer) {
  const auto& object = *pointer;
  return typeid(object);
}

}  // namespace zrtest
