#pragma once
// ZrCountedEventHandler<Base>: a reactor handler (Base is ACE_Event_Handler
// or a class derived from it) whose reference count is counted in our code
// rather than in libACE. The count is ACE's own atomic member and the rule
// is ACE's (the last release deletes the handler when its reference-counting
// policy is enabled), but the increments and decrements are compiled here,
// so ThreadSanitizer sees that the last release happens before the delete.
//
// A handler derives from ZrCountedEventHandler<Base> in place of Base and
// constructs it with Base's arguments. One that counts references enables
// the policy in its constructor and is created with new; the delete at zero
// goes through its virtual destructor (and its own operator delete, if it
// has one).
//
// Thread safety: add_reference and remove_reference may be called from any
// thread; the last release must be the last use of the handler.

#include <ace/Event_Handler.h>

template <class Base>
class ZrCountedEventHandler : public Base {
 public:
  using Base::Base;

  ACE_Event_Handler::Reference_Count add_reference() override { return ++this->reference_count_; }
  ACE_Event_Handler::Reference_Count remove_reference() override {
    const ACE_Event_Handler::Reference_Count left = --this->reference_count_;
    if (left == 0 &&
        this->reference_counting_policy().value() == ACE_Event_Handler::Reference_Counting_Policy::ENABLED) {
      deleteSelf();
    }
    return left;
  }

 protected:
  ~ZrCountedEventHandler() override = default;

 private:
  // The delete through the virtual destructor, kept out of line: inlined
  // into a caller that knows the most derived type, gcc takes the deleting
  // destructor of a base for a free of a pointer into the object
  // (-Wfree-nonheap-object) although the delete is of the whole handler.
  [[gnu::noinline]] void deleteSelf() { delete this; }
};
