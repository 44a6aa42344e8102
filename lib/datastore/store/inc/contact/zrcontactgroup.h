#pragma once
// ZrContactGroup: a named group of contacts. It is a collection with no
// fields of its own; its members are the entries of its reference vector
// "contacts", created with the group. The group's name is the datastore
// object's display name ("dn"). Visiting a group is visiting a collection.
//
// Thread safety: that of ZrCollection.

#include <string>

#include "collection/zrcollection.h"

class ZrRefVector;

class ZrContactGroup : public ZrCollection {
 public:
  ZrContactGroup();
  ~ZrContactGroup() override;

  void exchange(ZrRecordExchange& ex) override;

  // Stores a trimmed copy of the text as the display name.
  void setName(const std::wstring& name);

  // The "contacts" vector; the group owns it.
  ZrRefVector& getContactsVector() { return *m_contacts; }

 private:
  ZrRefVector* m_contacts;
};
