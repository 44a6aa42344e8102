#include "object/zrobjectmanager.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <typeinfo>
#include <vector>

#include "log/zrlog.h"
#include "object/zrobject.h"
#include "object/zrobjectfactory.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrdynamictype.h"

namespace zrobjectmanager_test {
namespace {

// A lineage registered youngest first: OmRoot -> OmFolder -> OmCollection -> OmBase.
class OmBase : public ZrObject {};
class OmCollection : public OmBase {};
class OmFolder : public OmCollection {};
class OmRoot : public OmFolder {};
class OmAbstract : public ZrObject {};
class OmUnregistered : public ZrObject {};

void registerLineage() {
  static ZrObjectFactoryT<OmRoot> root(L"OmRoot", L"OmFolder");
  static ZrObjectFactoryT<OmFolder> folder(L"OmFolder", L"OmCollection");
  static ZrObjectFactoryT<OmCollection> collection(L"OmCollection", L"OmBase");
  static ZrObjectFactoryT<OmBase> base(L"OmBase", L"ZrObject");
  ZrObjectManager& m = ZrObjectManager::instance();
  for (ZrObjectFactory* f : std::vector<ZrObjectFactory*>{&root, &folder, &collection, &base}) m.registerFactory(*f);
  zrRegisterAbstractObjectFactory<OmAbstract>(L"OmAbstract", L"OmBase");
}

// Registered by a static initialiser of this file (the test executable links
// its object files directly, so this one runs).
class OmStatic : public ZrObject {};
const ZrObjectFactory& s_staticFactory = zrRegisterObjectFactory<OmStatic>(L"OmStatic", L"ZrObject");

TEST(ZrObjectManagerTest, FactoryStartsWithOwnAndParentName) {
  ZrObjectFactoryT<OmBase> f(L"X", L"Y");
  EXPECT_EQ(f.getObjectType().getTypePath(), L"X.Y");
  ZrObjectFactoryT<OmBase> top(L"X", L"ZrObject");
  EXPECT_EQ(top.getObjectType().getTypePath(), L"X");
  EXPECT_EQ(f.getClassId(), std::type_index(typeid(OmBase)));
  EXPECT_EQ(zrtest::dynamicType(ZrObjectFactory(typeid(ZrObject), L"ZrObject", L"ZrObject").create()),
            typeid(ZrObject));
}

TEST(ZrObjectManagerTest, RegistrationOrderYieldsFullAncestorChains) {
  registerLineage();
  ZrObjectManager& m = ZrObjectManager::instance();
  EXPECT_EQ(m.getFactory(L"OmRoot").getObjectType().getTypePath(), L"OmRoot.OmFolder.OmCollection.OmBase");
  EXPECT_EQ(m.getFactory(L"OmFolder").getObjectType().getTypePath(), L"OmFolder.OmCollection.OmBase");
  EXPECT_EQ(m.getFactory(L"OmBase").getObjectType().getTypePath(), L"OmBase");
  EXPECT_EQ(m.getFactory(L"OmAbstract").getObjectType().getTypePath(), L"OmAbstract.OmBase");

  // Registering everything again (an explicit registration function run twice) changes nothing.
  registerLineage();
  EXPECT_EQ(m.getFactory(L"OmRoot").getObjectType().getTypePath(), L"OmRoot.OmFolder.OmCollection.OmBase");

  // The default factory: root type, answer to unknown names.
  EXPECT_EQ(&m.getFactory(L"ZrObject"), &m.getDefaultFactory());
  EXPECT_EQ(&m.getFactory(L"NoSuchType"), &m.getDefaultFactory());
  EXPECT_FALSE(m.getDefaultFactory().getObjectType().hasComponents());
  EXPECT_EQ(m.getDefaultFactory().getName(), L"ZrObject");
}

TEST(ZrObjectManagerTest, CreatesNearestRegisteredClass) {
  registerLineage();
  ZrObjectManager& m = ZrObjectManager::instance();
  struct Case {
    const wchar_t* name;
    const std::type_info& created;
  };
  const Case cases[] = {
      {L"OmRoot", typeid(OmRoot)},
      {L"OmFolder.OmCollection.OmBase", typeid(OmFolder)},
      {L"OmNewer.OmFolder.OmCollection", typeid(OmFolder)},  // unknown class: nearest ancestor
      {L"Unknown.Other", typeid(ZrObject)},
      {L"", typeid(ZrObject)},
      {L"OmStatic", typeid(OmStatic)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ZrObject> a = m.createByName(c.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(zrtest::dynamicType(a), c.created);
    std::unique_ptr<ZrObject> b = m.createObject(ZrObjectType(c.name));
    EXPECT_EQ(zrtest::dynamicType(b), c.created);
  }
  // The type of an object comes from its class.
  EXPECT_EQ(OmFolder().getObjectType().getTypePath(), L"OmFolder.OmCollection.OmBase");
  EXPECT_FALSE(OmUnregistered().getObjectType().hasComponents());
  EXPECT_EQ(&m.getFactory(OmUnregistered()), &m.getDefaultFactory());
  EXPECT_EQ(&m.getFactory(OmStatic()), &s_staticFactory);
}

TEST(ZrObjectManagerTest, AbstractClassRefusesCreationWithLoggedThrow) {
  registerLineage();
  zrtest::LogCapture capture(zrGetLogger(L"framework.object_manager"), ZR_LOG_ERROR);
  try {
    ZrObjectManager::instance().createByName(L"OmAbstract");
    FAIL() << "no exception";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"Cannot instantiate abstract class: OmAbstract");
  }
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find(L" THROW: ZrRecordException: Cannot instantiate abstract class: OmAbstract"),
            std::wstring::npos);
}

// A class whose construction itself uses the manager: creation must happen
// with the manager's mutex released (a held mutex would deadlock here).
class OmReentrant : public ZrObject {
 public:
  OmReentrant() { m_inner = ZrObjectManager::instance().createByName(L"OmBase"); }
  std::unique_ptr<ZrObject> m_inner;
};

TEST(ZrObjectManagerTest, CreateRunsWithoutTheManagerLock) {
  registerLineage();
  zrRegisterObjectFactory<OmReentrant>(L"OmReentrant", L"ZrObject");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        std::unique_ptr<ZrObject> o = ZrObjectManager::instance().createByName(L"OmReentrant");
        ASSERT_EQ(zrtest::dynamicType(static_cast<OmReentrant&>(*o).m_inner), typeid(OmBase));
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST(ZrObjectManagerTest, SaveTypesAnUntypedRecordOnly) {
  registerLineage();
  ZrRecord untyped;
  OmFolder().save(untyped);
  EXPECT_EQ(untyped.getObjectTypePath(), L"OmFolder.OmCollection.OmBase");

  ZrRecord typed;
  typed.setObjectTypePath(L"Other.Type", false);
  OmFolder().save(typed);
  EXPECT_EQ(typed.getObjectTypePath(), L"Other.Type");

  // A class without a factory has only the empty root type, which a record refuses.
  ZrRecord record;
  try {
    OmUnregistered().save(record);
    FAIL() << "no exception";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"tried to set object type to empty");
  }
}

TEST(ZrObjectManagerTest, LoadOwnedFreesTheRecordAndPrintingNullSaysNull) {
  ZrObject plain;
  plain.loadOwned(std::make_unique<ZrRecord>());  // a leak would show under the sanitizer build
  std::wostringstream os;
  os << static_cast<const ZrObject*>(nullptr);
  EXPECT_EQ(os.str(), L"null");
}

TEST(ZrObjectManagerTest, LoadAndSaveTraceAtDebug3Only) {
  registerLineage();
  ZrRecord record;
  zrtest::LogCapture capture(zrGetLogger(L"framework.record"), ZR_LOG_DEBUG2);
  OmBase().save(record);
  EXPECT_TRUE(capture.messages().empty());
  zrGetLogger(L"framework.record")->setLevel(ZR_LOG_DEBUG3);
  OmBase object;
  object.load(record);
  object.save(record);
  const std::vector<std::wstring> m = capture.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].rfind(L"load prec ", 0), 0u);
  EXPECT_EQ(m[1], L"ex");
  EXPECT_EQ(m[2].rfind(L"save prec ", 0), 0u);
  EXPECT_EQ(m[3], L"ex");
}

TEST(ZrObjectManagerTest, CreateFromRecordUsesTheRecordType) {
  registerLineage();
  ZrRecord record;
  record.setObjectTypePath(L"OmLater.OmCollection.OmBase", false);
  std::unique_ptr<ZrObject> o = ZrObjectManager::instance().createFromRecord(record);
  EXPECT_EQ(zrtest::dynamicType(o), typeid(OmCollection));
}

}  // namespace
}  // namespace zrobjectmanager_test
