#include "contact/zrcontact.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../acl/zracltestutil.h"
#include "contact/zrcontactgroup.h"
#include "contact/zrunresolvedcontact.h"
#include "dsobject/zrrefvector.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"

namespace zrcontact_test {
namespace {

class ContactTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }

  // The value kinds of the fields of a map field's nested record, by name.
  static std::map<std::string, int> entryKinds(const ZrRecord& record, const char* name) {
    std::map<std::string, int> kinds;
    ZrRecord nested(ZrRecord::kUnbound);
    const ZrRecordField field = record.lookupField(name);
    if (!field.isValid() || !field.getRecord(nested)) return kinds;
    for (ZrRecordFieldIterator it = nested.beginFields(); it.hasNext(); ++it) {
      it.next();
      kinds[it.field().getName()] = it.field().getType();
    }
    return kinds;
  }

  static ZrContact filledContact() {
    ZrContact c;
    c.setDsId(ZrDsId(L"/zr/12/5_678"));
    c.setSource(L"import");
    c.setResolveQueued(true);
    c.setAutoResolve(true);
    c.setUserId(99);
    c.setDisplayName(L"Bob Smith");
    c.setFirstName(L" Bob ");
    c.setLastName(L"Smith\t");
    c.setEmailAddr(L" Bob@Example.COM\t");
    c.addEmail(L"1", ZrEmail(L"work", L"Office", L"bob@example.com"));
    c.addEmail(L"2", ZrEmail(L"home", L"", L"b\u00f6b@example.org"));
    c.setPrimaryEmail(L"2");
    c.getPhones()[L"1"] = ZrPhone(L"mobile", L"Cell", L"+44 1234");
    c.setPrimaryPhone(L"1");
    c.setPhoto(L"photo-ref");
    return c;
  }
};

TEST_F(ContactTest, NewContactDefaultsAndSetters) {
  ZrContact c;
  EXPECT_EQ(c.getUserId(), -1);
  EXPECT_FALSE(c.getAutoResolve());
  EXPECT_TRUE(c.getEmails().empty());

  const ZrContact f = filledContact();
  EXPECT_EQ(f.getFirstName(), L"Bob");
  EXPECT_EQ(f.getLastName(), L"Smith");
  EXPECT_EQ(f.getEmailAddr(), L"bob@example.com");
}

TEST_F(ContactTest, RoundTripsEveryFieldThroughPackedBytes) {
  ZrContact c = filledContact();
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(c);
  auto* loaded = dynamic_cast<ZrContact*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getObjectType().getTypePath(), L"ZrContact.ZrDatastoreObject");
  EXPECT_EQ(loaded->getDsId().getPath(), L"/zr/12/5_678");
  EXPECT_EQ(loaded->getSource(), L"import");
  EXPECT_TRUE(loaded->isResolveQueued());
  EXPECT_TRUE(loaded->getAutoResolve());
  EXPECT_EQ(loaded->getUserId(), 99);
  EXPECT_EQ(loaded->getDisplayName(), L"Bob Smith");
  EXPECT_EQ(loaded->getFirstName(), L"Bob");
  EXPECT_EQ(loaded->getLastName(), L"Smith");
  EXPECT_EQ(loaded->getEmailAddr(), L"bob@example.com");
  EXPECT_EQ(loaded->getEmails(), c.getEmails());
  EXPECT_EQ(loaded->getPrimaryEmail(), L"2");
  EXPECT_EQ(loaded->getPhones(), c.getPhones());
  EXPECT_EQ(loaded->getPrimaryPhone(), L"1");
  EXPECT_EQ(loaded->getPhoto(), L"photo-ref");

  // A user id of -1 is all bits set in the record.
  ZrContact none;
  ZrRecord record;
  none.save(record);
  uint32_t userId = 0;
  EXPECT_EQ(ZrRecordAccess::getInt32(record, "user_id", userId), ZrRecordAccess::kFound);
  EXPECT_EQ(userId, 0xFFFFFFFFu);
  for (const char* absent : {"source", "emails", "primary_email", "phones", "primary_phone", "photo"}) {
    EXPECT_FALSE(record.lookupField(absent).isValid()) << absent;
  }
}

// An entry writes the kind, the label and the value under its own class (a
// record lists its fields by name); an empty text is left out.
TEST_F(ContactTest, EmailAndPhoneEntriesKeepTheirFieldsAndClass) {
  ZrEmail email(L"work", L"Office", L"bob@example.com");
  ZrPhone phone(L"mobile", L"Cell", L"+44 1234");
  ZrEmail addressOnly;
  addressOnly.setEmail(L"x@y.com");
  ZrPhone labelOnly;
  labelOnly.setName(L"Cell");
  struct Case {
    ZrObject* entry;
    std::wstring typePath;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {&email, L"ZrEmail", {"email", "name", "type"}},
      {&phone, L"ZrPhone", {"name", "phone", "type"}},
      {&addressOnly, L"ZrEmail", {"email"}},
      {&labelOnly, L"ZrPhone", {"name"}},
  };
  for (const Case& c : cases) {
    ZrRecord record;
    c.entry->save(record);
    std::vector<std::string> fields;
    for (uint32_t i = 0; i < record.usedFieldCount(); ++i) fields.emplace_back(record.fieldAt(i).getName());
    EXPECT_EQ(fields, c.fields) << c.typePath;
    EXPECT_EQ(record.getObjectTypePath(), c.typePath);
  }
  std::unique_ptr<ZrObject> loaded = zrtest::roundTrip(phone);
  auto* loadedPhone = dynamic_cast<ZrPhone*>(loaded.get());
  ASSERT_NE(loadedPhone, nullptr);
  EXPECT_EQ(*loadedPhone, phone);
  EXPECT_EQ(loadedPhone->getPhone(), L"+44 1234");
  EXPECT_FALSE(ZrEmail(L"", L"", L"a") == ZrEmail(L"", L"", L"b"));
}

TEST_F(ContactTest, SavingAKeyedMapKeepsLeftEntriesAsNulls) {
  ZrContact c = filledContact();
  c.getPhones()[L"2"] = ZrPhone(L"home", L"", L"555");
  ZrRecord record;
  c.save(record);
  EXPECT_EQ(entryKinds(record, "phones"),
            (std::map<std::string, int>{{"1", ZrValue::kRecord}, {"2", ZrValue::kRecord}}));

  // Both entries gone: the field stays with null entries.
  c.getPhones().clear();
  c.getEmails().erase(L"1");
  c.save(record);
  zrtest::repack(record);
  EXPECT_EQ(entryKinds(record, "phones"), (std::map<std::string, int>{{"1", ZrValue::kNull}, {"2", ZrValue::kNull}}));
  EXPECT_EQ(entryKinds(record, "emails"), (std::map<std::string, int>{{"1", ZrValue::kNull}, {"2", ZrValue::kRecord}}));

  ZrContact loaded;
  loaded.load(record);
  EXPECT_TRUE(loaded.getPhones().empty());
  ASSERT_EQ(loaded.getEmails().size(), 1u);
  EXPECT_EQ(loaded.getEmails().begin()->first, L"2");
}

TEST_F(ContactTest, DamagedKeyedMapsLoadEmptyWithoutError) {
  ZrContact c = filledContact();
  ZrRecord record;
  c.save(record);

  // Entries missing some of their fields still load, with empty texts.
  {
    ZrRecord sparse;
    ZrRecordAccess::setString(sparse, "email", L"x@y.com", ZrRecordAccess::kKeepFlags);
    ZrRecord emails;
    emails.getField("7").setRecord(sparse, ZrRecordAccess::kKeepFlags);
    ZrRecord r = record;
    r.getField("emails").setRecord(emails, ZrRecordAccess::kKeepFlags);
    ZrContact loaded;
    loaded.load(r);
    ASSERT_EQ(loaded.getEmails().size(), 1u);
    EXPECT_EQ(loaded.getEmails().at(L"7"), ZrEmail(L"", L"", L"x@y.com"));
  }
  // A map field holding a string, or an entry that is no record: empty map.
  {
    ZrRecord r = record;
    ZrRecordAccess::setString(r, "emails", L"not a map", ZrRecordAccess::kKeepFlags);
    ZrContact loaded;
    EXPECT_NO_THROW(loaded.load(r));
    EXPECT_TRUE(loaded.getEmails().empty());
    EXPECT_EQ(loaded.getPhones().size(), 1u);
  }
  {
    ZrRecord phones;
    ZrRecordAccess::setString(phones, "1", L"555", ZrRecordAccess::kKeepFlags);
    ZrRecord r = record;
    r.getField("phones").setRecord(phones, ZrRecordAccess::kKeepFlags);
    ZrContact loaded;
    EXPECT_NO_THROW(loaded.load(r));
    EXPECT_TRUE(loaded.getPhones().empty());
    EXPECT_EQ(loaded.getEmails().size(), 2u);
  }
}

TEST_F(ContactTest, MissingRequiredFieldFailsTheLoad) {
  // The base fields and the contact's fields before "user_id".
  ZrRecord withoutUserId;
  ZrDatastoreObject base;
  base.save(withoutUserId);
  ZrRecordAccess::setBool(withoutUserId, "resolve_queued", false, ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setBool(withoutUserId, "autoresolve", true, ZrRecordAccess::kKeepFlags);
  ZrContact loaded;
  try {
    loaded.load(withoutUserId);
    FAIL() << "load succeeded";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of user_id failed with status 2");
  }
  // The wrong kind gives status 1.
  ZrRecord wrongKind;
  filledContact().save(wrongKind);
  ZrRecordAccess::setString(wrongKind, "user_id", L"99", ZrRecordAccess::kKeepFlags);
  EXPECT_THROW(loaded.load(wrongKind), ZrRecordException);
}

TEST_F(ContactTest, AddEmailKeepsTheFirstAddressOfAKey) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.contact"), ZR_LOG_DEBUG2);
  ZrContact c;
  c.setDsId(ZrDsId(L"/zr/3/1_2"));
  c.addEmail(L"1", ZrEmail(L"", L"", L"first@example.com"));
  c.addEmail(L"1", ZrEmail(L"", L"", L"second@example.com"));
  ASSERT_EQ(c.getEmails().size(), 1u);
  EXPECT_EQ(c.getEmails().at(L"1").getEmail(), L"first@example.com");
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], L"Adding Email to email map with key 1");
  EXPECT_NE(messages[1].find(L"addEmail - ZrEmail already exists in contact/zr/3/1_2 with key 1"), std::wstring::npos)
      << messages[1];
  EXPECT_EQ(messages[1].rfind(L"zrcontact.cpp:", 0), 0u) << messages[1];
}

TEST_F(ContactTest, GroupsAndUnresolvedContactsRoundTrip) {
  ZrContactGroup group;
  group.setName(L"  Friends \n");
  group.setDsId(ZrDsId(L"/zr/3/4_5"));
  EXPECT_EQ(group.getName(), L"Friends");
  EXPECT_EQ(&group.getContactsVector(), &group.getRefVector(L"contacts"));
  EXPECT_EQ(group.getRefVectors().size(), 7u);
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(group);
  auto* loadedGroup = dynamic_cast<ZrContactGroup*>(object.get());
  ASSERT_NE(loadedGroup, nullptr);
  EXPECT_EQ(loadedGroup->getObjectType().getTypePath(), L"ZrContactGroup.ZrCollection.ZrDatastoreObject");
  EXPECT_EQ(loadedGroup->getName(), L"Friends");
  // Visiting a group is visiting a collection.
  struct Visitor : ZrVisitor {
    ZrCollection* seen = nullptr;
    void visitCollection(ZrCollection& c) override { seen = &c; }
  } visitor;
  static_cast<ZrVisitorHost&>(*loadedGroup).accept(visitor);
  EXPECT_EQ(visitor.seen, loadedGroup);

  ZrUnresolvedContact unresolved;
  unresolved.setEmail(L"new@example.com");
  unresolved.setContact(ZrDsId(L"/zr/12/5_678"));
  object = zrtest::roundTrip(unresolved);
  auto* loaded = dynamic_cast<ZrUnresolvedContact*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getEmail(), L"new@example.com");
  EXPECT_EQ(loaded->getContact().getPath(), L"/zr/12/5_678");

  ZrRecord record;
  ZrUnresolvedContact().save(record);
  record.getField("contact").setValue(ZrValue(), 0);
  EXPECT_THROW(ZrUnresolvedContact().load(record), ZrRecordException);
}

}  // namespace
}  // namespace zrcontact_test
