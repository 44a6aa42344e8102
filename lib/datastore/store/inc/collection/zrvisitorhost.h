#pragma once
// ZrVisitorHost: an object that a ZrVisitor can be handed to. A host passes
// itself to the visitor's operation for its kind (a collection, and so every
// class derived from one, to visitCollection). ZrVisitor's operations do
// nothing by default, so a visitor overrides only the kinds it handles.
//
// Thread safety: none of its own; a visit runs on the caller's thread under
// whatever protects the host.

class ZrCollection;

class ZrVisitor {
 public:
  virtual ~ZrVisitor();
  virtual void visitCollection(ZrCollection& collection);
};

class ZrVisitorHost {
 public:
  virtual ~ZrVisitorHost();
  virtual void accept(ZrVisitor& visitor) = 0;
};
