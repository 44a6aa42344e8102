// Searches through the real nimbulark-service: a client's remote volume
// relays its file and folder searches to the service, whose volume asks the
// search cluster stand-in and filters the hits by the asker's bucket and
// access lists. The owner finds its files by a word of the name, by type,
// size and date, and pages through them; a second user's files never
// appear, also when the search names that user's bucket; another user
// reading the owner's bucket finds only what the owner's access list grants
// it, whatever collections it names. A user search answers a super user;
// a plain user cannot build one, and one it sends with a forged super-user
// token is answered "Server error.". A user who may write into the owner's
// shared folder saves there copies only of files it may read, and asks for
// the differential sync only of files it may read and write, and leaves the
// owner reading and writing the files there. Only the super user writes at
// a bucket's lock path.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acl/zracl.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumesearch.h"
#include "login/zrauthtoken.h"
#include "query/zrmembershipspec.h"
#include "record/zrrecord.h"
#include "remotevolume/zrremotevolume.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchresult.h"
#include "searchclause/zrsearchfileextensionquery.h"
#include "searchclause/zrsearchfilenamequery.h"
#include "searchclause/zrsearchnumericfieldquery.h"
#include "searchclause/zrsearchnumericrangequery.h"
#include "searchclause/zrsearchrange.h"
#include "searchclause/zrsearchuserqueries.h"
#include "searchdata/zrsearchquerydata.h"
#include "searchdata/zrsearchquerysortspec.h"
#include "searchdata/zrsearchuserresult.h"
#include "searchprocessor/zrsearchclusterrequest.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchsession.h"
#include "searchrequest/zrsearchuserquery.h"
#include "searchrequest/zrsearchuserresultlistener.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "user/zruser.h"
#include "volume/zrbucketaccess.h"
#include "volume/zrvolume.h"
#include "zrkingfisherobjecttypes.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrservicesearch_test {
namespace {

using zrtest::recordPath;
using zrtest::RemoteClient;
using zrtest::ServiceProcess;
using zrtest::waitUntil;

using zrtest::kAdminPassword;
using zrtest::kAdminUser;
using zrtest::kOtherPassword;
using zrtest::kOtherUser;

// Modification times of the owner's files, in seconds.
constexpr int64_t kJanuary2023 = 1'672'531'200;
constexpr int64_t kJuly2023 = 1'688'169'600;
constexpr int64_t kJanuary2024 = 1'704'067'200;
constexpr int64_t kDay = 86'400;
constexpr int64_t kMonth = 30 * kDay;
// The owner's many files for paging, and the page that reads them.
constexpr int kPagedFiles = 23;
constexpr int32_t kPage = 10;

// A session of one requester whose searches go to a client's remote
// volume; the token is what the request carries on the wire.
class RemoteSearchSession : public ZrSearchSession {
 public:
  RemoteSearchSession(ZrRemoteVolume& volume, ZrAuthToken token) : m_volume(volume), m_token(std::move(token)) {}
  const ZrAuthToken& getToken() const override { return m_token; }
  int32_t getBucketId() override { return -1; }
  ZrTaskManager* getCallbackTaskManager() const override { return nullptr; }
  int32_t executeFileFolderSearch(ZrSearchQuery& request) override { return m_volume.executeFileFolderSearch(request); }
  int32_t executeUserSearch(ZrSearchUserQuery& request) override { return m_volume.executeUserSearch(request); }

 private:
  ZrRemoteVolume& m_volume;
  const ZrAuthToken m_token;
};

class FileCollector : public ZrSearchResultListener {
 public:
  using ZrSearchResultListener::ZrSearchResultListener;
  void handleSearchResult(std::unique_ptr<ZrSearchResult> result) override { last = std::move(result); }
  std::unique_ptr<ZrSearchResult> last;
};

class UserCollector : public ZrSearchUserResultListener {
 public:
  using ZrSearchUserResultListener::ZrSearchUserResultListener;
  void handleSearchResult(std::unique_ptr<ZrSearchUserResult> result) override { last = std::move(result); }
  std::unique_ptr<ZrSearchUserResult> last;
};

ZrAuthToken tokenFor(int32_t userId, int32_t roles = 0) {
  ZrAuthToken token;
  token.setUserId(userId);
  token.setRoles(roles);
  return token;
}

// One file search: what a request sets beside its query.
struct Search {
  int32_t bucket = ZrSearchQueryData::kNoBucket;
  std::vector<ZrMembershipSpec> include;
  int32_t pageSize = ZrSearchQuery::kClientPageSize;
  int32_t pageOffset = 0;
  bool sortByName = false;
};

Search inBucket(int32_t bucket) {
  Search how;
  how.bucket = bucket;
  return how;
}
Search within(const ZrMembershipSpec& collection) {
  Search how;
  how.include = {collection};
  return how;
}
// A page of the given size at offset, sorted by name.
Search sortedPage(int32_t size, int32_t offset) {
  Search how;
  how.pageSize = size;
  how.pageOffset = offset;
  how.sortByName = true;
  return how;
}

// The answer: the names found in order, the error text, and whether more
// pages follow.
struct Found {
  bool answered = false;
  std::vector<std::wstring> names;
  std::wstring err;
  bool more = false;
  std::unique_ptr<ZrSearchResult> result;
};

Found search(RemoteClient& client, const ZrAuthToken& token, const ZrSearchQuerySpec& query, const Search& how = {}) {
  RemoteSearchSession session(client.remote(), token);
  auto listener = std::make_shared<FileCollector>(&session);
  ZrSearchQuery request(&session, listener);
  request.setQuery(query);
  request.setWorkingBucket(how.bucket);
  request.setIncludeSpecs(how.include);
  request.setPageSize(how.pageSize);
  request.setPageOffset(how.pageOffset);
  if (how.sortByName) {
    ZrSearchQuerySortSpec sort;
    sort.addElement(
        ZrSearchQuerySortSpec::SortElement(zrSearchField(ZrSearchFieldId::kFile), ZrSearchClusterRequest::kAscending));
    request.setSort(sort);
  }
  Found found;
  if (!request.search() || !listener->last) return found;
  found.answered = true;
  found.err = listener->last->getErr();
  found.more = listener->last->getMore();
  for (const ZrSearchResult::Document& doc : listener->last->getDocs()) found.names.push_back(doc.getFile());
  found.result = std::move(listener->last);
  return found;
}

std::set<std::wstring> asSet(const std::vector<std::wstring>& names) { return {names.begin(), names.end()}; }

ZrSearchInt64Range between(int64_t low, int64_t high) {
  return ZrSearchInt64Range(ZrSearchJson::kGreaterThanOrEqual, low, ZrSearchJson::kLessThan, high);
}

class ZrServiceSearchTest : public zrtest::ServiceTestBase {
 protected:
  static void SetUpTestSuite() {
    ServiceTestBase::SetUpTestSuite();
    // Folders are saved as their own class.
    zrRegisterKingfisherObjectTypes();
  }

  // The first start writes the configuration; the second serves the other
  // user and the administrator beside the test user.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(configureWithOtherAndAdmin(m_service, m_password));
    // Any free port: the first start's may be taken by another process
    // meanwhile, and every client here connects after this start.
    ASSERT_NO_FATAL_FAILURE(startService(m_service));

    m_owner = connect(zr::fromNarrow(zrtest::kServiceTestUser), m_password);
    m_other = connect(kOtherUser, kOtherPassword);
    m_admin = connect(kAdminUser, kAdminPassword);
    ASSERT_TRUE(m_owner && m_other && m_admin) << m_service.stderrText();
    m_me = m_owner->userId();
    m_them = m_other->userId();
    m_super = tokenFor(m_admin->userId(), ZrAuthToken::kSuperUserRole);
  }
  void TearDown() override {
    m_owner.reset();
    m_other.reset();
    m_admin.reset();
    expectCleanStop(m_service);
  }

  std::unique_ptr<RemoteClient> connect(const std::wstring& user, const std::string& password) {
    auto client = std::make_unique<RemoteClient>(m_service, user, password);
    if (!waitUntil([&] { return client->allOpen(); }) || client->userId() <= 0) return nullptr;
    return client;
  }

  static int32_t save(RemoteClient& client, int32_t user, ZrRecord record) {
    return client.remote().saveRecord(tokenFor(user), record, 0);
  }
  // The owner shares folders of its bucket with the other user, each with
  // its rights, through the service, which writes the access list as a
  // super user.
  int32_t share(const std::vector<std::pair<std::wstring, uint32_t>>& folders) {
    ZrAcl acl;
    acl.setDsId(ZrAcl::getAclDsId(m_me, std::to_wstring(m_them)));
    for (const auto& [leaf, rights] : folders) {
      acl.setElement(ZrAcl::AclElem(recordPath(m_me, leaf), ZrFolder::kFileFolderVector, rights, rights, 0));
    }
    ZrRecord record = acl.getRecord();
    return m_admin->remote().saveRecord(m_super, record, 0);
  }
  static constexpr uint32_t kReadWrite = ZrLocalVolumeAccess::kRead | ZrLocalVolumeAccess::kWrite;
  static ZrRecord folder(int32_t user, const std::wstring& leaf, const std::wstring& name) {
    ZrFolder made;
    made.setDsId(recordPath(user, leaf));
    made.setName(name);
    return made.getRecord();
  }
  static ZrRecord file(int32_t user, const std::wstring& leaf, const std::wstring& name, const std::wstring& parent,
                       int64_t size, int64_t modified) {
    ZrFileGroup group;
    group.setDsId(recordPath(user, leaf));
    group.setName(name);
    addFileFolderMembership(group, recordPath(user, parent));
    ZrFileInfo version;
    version.setTotalSize(size);
    version.setLastModified(modified);
    group.addGlobalFile(version, kVersionKey);
    group.setLastKey(kVersionKey);
    group.setLastModified(modified);
    return group.getRecord();
  }

  // The owner's tree: "Projects" (shared with the other user for reading)
  // holds three reports, a photo and the paged notes; "Private" holds one
  // more report. The other user keeps a report of its own.
  void seed() {
    ASSERT_EQ(save(*m_owner, m_me, folder(m_me, L"projects", L"Projects")), ZrVolume::OK);
    ASSERT_EQ(save(*m_owner, m_me, folder(m_me, L"private", L"Private")), ZrVolume::OK);
    struct File {
      const wchar_t* leaf;
      const wchar_t* name;
      const wchar_t* parent;
      int64_t size;
      int64_t modified;
    };
    const File files[] = {
        {L"f1", L"Budget Report 2023.xlsx", L"projects", 12'000, kJanuary2023},
        {L"f2", L"travel report.pdf", L"projects", 480'000, kJuly2023},
        {L"f3", L"Quarterly-Report.PDF", L"projects", 2'500'000, kJanuary2024},
        {L"f4", L"holiday photo.jpg", L"projects", 3'100'000, kJuly2023 + kDay},
        {L"f5", L"salary report.txt", L"private", 900, kJanuary2024 + kDay},
    };
    for (const File& f : files) {
      ASSERT_EQ(save(*m_owner, m_me, file(m_me, f.leaf, f.name, f.parent, f.size, f.modified)), ZrVolume::OK);
    }
    for (int i = 0; i < kPagedFiles; ++i) {
      const std::wstring n = (i < 10 ? L"0" : L"") + std::to_wstring(i);
      ASSERT_EQ(
          save(*m_owner, m_me,
               file(m_me, L"n" + n, L"meeting notes " + n + L".txt", L"projects", 100 + i, kJanuary2023 + i * kDay)),
          ZrVolume::OK);
    }
    ASSERT_EQ(share({{L"projects", ZrLocalVolumeAccess::kRead}}), ZrVolume::OK);

    ASSERT_EQ(save(*m_other, m_them, folder(m_them, L"docs", L"Docs")), ZrVolume::OK);
    ASSERT_EQ(save(*m_other, m_them, file(m_them, L"g1", L"other report.pdf", L"docs", 5'000, kJuly2023)),
              ZrVolume::OK);
    // The index follows the volume on its own: wait for the last of each.
    ASSERT_TRUE(waitUntil([&] {
      return search(*m_owner, tokenFor(m_me), ZrSearchFileNameQuery(L"notes")).names.size() ==
             static_cast<size_t>(kPagedFiles);
    }));
    ASSERT_TRUE(waitUntil(
        [&] { return search(*m_other, tokenFor(m_them), ZrSearchFileNameQuery(L"report")).names.size() == 1; }));
  }

  static constexpr wchar_t kVersionKey[] = L"!7_1";

  // Declared first, so that the clients are gone before the service.
  ServiceProcess m_service;
  std::string m_password;
  std::unique_ptr<RemoteClient> m_owner;
  std::unique_ptr<RemoteClient> m_other;
  std::unique_ptr<RemoteClient> m_admin;
  int32_t m_me = -1;
  int32_t m_them = -1;
  ZrAuthToken m_super;
};

ZR_THREADED_SUITE(ZrServiceSearchTest);

using Names = std::set<std::wstring>;

TEST_F(ZrServiceSearchTest, TheOwnerFindsItsFilesByNameTypeSizeAndDateAndPagesThroughThem) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const ZrAuthToken me = tokenFor(m_me);
  const ZrSearchField& size = zrSearchField(ZrSearchFieldId::kSize);
  const ZrSearchField& modified = zrSearchField(ZrSearchFieldId::kTmod);
  struct Case {
    const char* name;
    std::unique_ptr<ZrSearchQuerySpec> query;
    Names expected;
  };
  std::vector<Case> cases;
  // A word of the name, in any case and inside a longer word; the other
  // user's "other report.pdf" never.
  cases.push_back({"name word",
                   std::make_unique<ZrSearchFileNameQuery>(L"REPORT"),
                   {L"Budget Report 2023.xlsx", L"travel report.pdf", L"Quarterly-Report.PDF", L"salary report.txt"}});
  cases.push_back({"folder by name", std::make_unique<ZrSearchFileNameQuery>(L"project"), {L"Projects"}});
  cases.push_back({"type",
                   std::make_unique<ZrSearchFileExtensionQuery>(std::vector<std::wstring>{L"pdf"}, 1.0F),
                   {L"travel report.pdf", L"Quarterly-Report.PDF"}});
  cases.push_back({"two types",
                   std::make_unique<ZrSearchFileExtensionQuery>(std::vector<std::wstring>{L"xlsx", L"jpg"}, 1.0F),
                   {L"Budget Report 2023.xlsx", L"holiday photo.jpg"}});
  cases.push_back(
      {"size of 1 MB and more",
       std::make_unique<ZrSearchNumericRangeQuery>(
           size, ZrSearchInt64Range(ZrSearchJson::kGreaterThanOrEqual, 1'000'000, ZrSearchJson::kNoBound, 0)),
       {L"Quarterly-Report.PDF", L"holiday photo.jpg"}});
  cases.push_back({"size between 1 kB and 1 MB",
                   std::make_unique<ZrSearchNumericFieldQuery>(
                       size, std::vector<ZrSearchInt64Range>{between(1'000, 1'000'000)}, 1.0F),
                   {L"Budget Report 2023.xlsx", L"travel report.pdf"}});
  cases.push_back({"modified in the second half of 2023",
                   std::make_unique<ZrSearchDateFieldQuery>(
                       std::vector<ZrSearchField>{modified},
                       std::vector<ZrSearchInt64Range>{between(kJuly2023, kJanuary2024)}, 1.0F),
                   {L"travel report.pdf", L"holiday photo.jpg"}});
  cases.push_back(
      // (The folders' date is when they were made: now.)
      {"modified in January 2024",
       std::make_unique<ZrSearchNumericRangeQuery>(
           modified, ZrSearchInt64Range(ZrSearchJson::kGreaterThanOrEqual, kJanuary2024, ZrSearchJson::kLessThanOrEqual,
                                        kJanuary2024 + kMonth)),
       {L"Quarterly-Report.PDF", L"salary report.txt"}});
  for (const Case& c : cases) {
    const Found found = search(*m_owner, me, *c.query);
    ASSERT_TRUE(found.answered) << c.name;
    EXPECT_EQ(found.err, L"") << c.name;
    EXPECT_EQ(asSet(found.names), c.expected) << c.name;
    EXPECT_EQ(found.names.size(), c.expected.size()) << c.name << ": a document came twice";
    EXPECT_FALSE(found.more) << c.name;
  }

  // A hit carries its record's fields.
  const Found travel = search(*m_owner, me, ZrSearchFileNameQuery(L"travel"));
  ASSERT_EQ(travel.names.size(), 1u);
  const ZrSearchResult::Document& doc = travel.result->getDocs().front();
  EXPECT_EQ(doc.getDsId().getPath(), recordPath(m_me, L"f2").getPath());
  EXPECT_EQ(doc.getSize(), 480'000);
  EXPECT_EQ(doc.getMtime(), kJuly2023);
  EXPECT_EQ(doc.getParent().getPath(), recordPath(m_me, L"projects").getPath());

  // Pages of 10 sorted by name: every note once, in order, and "more"
  // until the last page.
  std::vector<std::wstring> paged;
  for (int32_t offset = 0;; offset += kPage) {
    SCOPED_TRACE(offset);
    const Found page = search(*m_owner, me, ZrSearchFileNameQuery(L"notes"), sortedPage(kPage, offset));
    ASSERT_TRUE(page.answered);
    ASSERT_LE(page.names.size(), static_cast<size_t>(kPage));
    paged.insert(paged.end(), page.names.begin(), page.names.end());
    EXPECT_EQ(page.more, offset + kPage < kPagedFiles);
    if (!page.more) break;
    ASSERT_LT(offset, kPagedFiles);
  }
  ASSERT_EQ(paged.size(), static_cast<size_t>(kPagedFiles));
  for (int i = 0; i < kPagedFiles; ++i) {
    EXPECT_EQ(paged[static_cast<size_t>(i)],
              L"meeting notes " + std::wstring(i < 10 ? L"0" : L"") + std::to_wstring(i) + L".txt");
  }

  // The other user's bucket, by number or by one of its folders: nothing of
  // it, with the reason.
  const ZrMembershipSpec theirFolder(recordPath(m_them, L"docs"), ZrFolder::kFileFolderVector, false, false);
  for (const Search& how : {inBucket(m_them), within(theirFolder)}) {
    const Found found = search(*m_owner, me, ZrSearchFileNameQuery(L"report"), how);
    ASSERT_TRUE(found.answered);
    EXPECT_TRUE(found.names.empty());
    EXPECT_EQ(found.err, ZrLocalVolumeSearch::kNoAclError);
  }
  // A token on the wire that claims the other user changes nothing: the
  // service answers as the connection's peer.
  const Found claimed = search(*m_owner, tokenFor(m_them), ZrSearchFileNameQuery(L"report"), inBucket(m_them));
  ASSERT_TRUE(claimed.answered);
  EXPECT_TRUE(claimed.names.empty());
  EXPECT_EQ(claimed.err, ZrLocalVolumeSearch::kNoAclError);
}

// A copy names the group whose bytes fill it, a field the client writes:
// a user who may write into a shared folder saves there a copy only of a
// group it may read, so a private file of the owner's bucket is never
// copied where that user reads it. The same holds for a version added to
// a copy later.
TEST_F(ZrServiceSearchTest, ACopyIntoASharedFolderNamesOnlyAGroupItsWriterMayRead) {
  ASSERT_EQ(save(*m_owner, m_me, folder(m_me, L"projects", L"Projects")), ZrVolume::OK);
  ASSERT_EQ(save(*m_owner, m_me, folder(m_me, L"private", L"Private")), ZrVolume::OK);
  ASSERT_EQ(save(*m_owner, m_me, file(m_me, L"plan", L"plan.txt", L"projects", 10, kJuly2023)), ZrVolume::OK);
  ASSERT_EQ(save(*m_owner, m_me, file(m_me, L"salary", L"salary.txt", L"private", 10, kJuly2023)), ZrVolume::OK);
  ASSERT_EQ(share({{L"projects", kReadWrite}}), ZrVolume::OK);

  // A group of the other user in the owner's shared folder, its versions
  // copies of the sources named.
  auto copy = [&](const std::wstring& leaf, const std::vector<std::wstring>& sources,
                  const std::wstring& in = L"projects") {
    ZrFileGroup group;
    group.setDsId(recordPath(m_me, leaf));
    group.setName(leaf + L".txt");
    addFileFolderMembership(group, recordPath(m_me, in));
    int counter = 1;
    for (const std::wstring& source : sources) {
      ZrFileInfo version;
      version.setTotalSize(10);
      version.setLastModified(kJuly2023);
      version.setSourceDsId(ZrDsId(recordPath(m_me, source)));
      const std::wstring key = L"!9_" + std::to_wstring(counter++);
      group.addGlobalFile(version, key);
      group.setLastKey(key);
    }
    return group.getRecord();
  };
  const struct {
    const wchar_t* leaf;
    std::vector<std::wstring> sources;
    int32_t status;
  } cases[] = {
      {L"c1", {L"salary"}, ZrVolume::ACCESS_DENIED},
      {L"c2", {L"nothing"}, ZrVolume::ACCESS_DENIED},
      {L"c3", {L"plan", L"salary"}, ZrVolume::ACCESS_DENIED},
      {L"c4", {L"plan"}, ZrVolume::OK},
  };
  int taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    const int32_t status = save(*m_other, m_them, copy(c.leaf, c.sources));
    EXPECT_EQ(status, c.status);
    std::unique_ptr<ZrRecord> stored;
    const int32_t read = m_owner->remote().getRecord(tokenFor(m_me), ZrDsId(recordPath(m_me, c.leaf)), stored);
    EXPECT_EQ(read == ZrVolume::OK, c.status == ZrVolume::OK);
    if (read == ZrVolume::OK) ++taken;
  }
  EXPECT_EQ(taken, 1);

  // The copy that was taken gains a version copied from the private file:
  // refused, and the stored copy keeps its one version.
  EXPECT_EQ(save(*m_other, m_them, copy(L"c4", {L"plan", L"salary"})), ZrVolume::ACCESS_DENIED);
  std::unique_ptr<ZrRecord> stored;
  ASSERT_EQ(m_owner->remote().getRecord(tokenFor(m_me), ZrDsId(recordPath(m_me, L"c4")), stored), ZrVolume::OK);
  int versions = 0;
  ZrFileGroup::anyVersionOf(*stored, [&versions](const ZrFileInfo&) {
    ++versions;
    return false;
  });
  EXPECT_EQ(versions, 1);

  // A differential sync request, which the service answers with the
  // signature of its target's version and patches into it, names a target
  // the user may read and write.
  auto request = [&](const std::wstring& leaf, const std::wstring& target) {
    ZrDiffSyncRequest made;
    made.setDsId(recordPath(m_me, leaf));
    addFileFolderMembership(made, recordPath(m_me, L"projects"));
    made.setState(ZrDiffSyncRequest::kSignaturePending);
    made.setTarget(ZrDsId(recordPath(m_me, target)));
    made.setTargetKey(kVersionKey);
    return made.getRecord();
  };
  EXPECT_EQ(save(*m_other, m_them, request(L"r1", L"salary")), ZrVolume::ACCESS_DENIED);
  EXPECT_EQ(save(*m_other, m_them, request(L"r2", L"plan")), ZrVolume::OK);

  // A source the user could read once and no longer may: a copy saved
  // then stands, a new version copied from it now is refused.
  ASSERT_EQ(save(*m_owner, m_me, folder(m_me, L"drop", L"Drop")), ZrVolume::OK);
  ASSERT_EQ(share({{L"drop", kReadWrite}, {L"projects", ZrLocalVolumeAccess::kRead}}), ZrVolume::OK);
  ASSERT_EQ(save(*m_other, m_them, copy(L"d1", {L"plan"}, L"drop")), ZrVolume::OK);
  ASSERT_EQ(share({{L"drop", kReadWrite}, {L"projects", 0}}), ZrVolume::OK);
  EXPECT_EQ(save(*m_other, m_them, copy(L"d1", {L"plan", L"plan"}, L"drop")), ZrVolume::ACCESS_DENIED);
  ASSERT_EQ(m_owner->remote().getRecord(tokenFor(m_me), ZrDsId(recordPath(m_me, L"d1")), stored), ZrVolume::OK);
  versions = 0;
  ZrFileGroup::anyVersionOf(*stored, [&versions](const ZrFileInfo&) {
    ++versions;
    return false;
  });
  EXPECT_EQ(versions, 1);
}

// Whatever record lies at a bucket's lock path decides whether the bucket
// takes writes, so only the super user writes there: neither a user who
// may write into the owner's shared folder nor the owner leaves a record
// there that would make the bucket read-only once the service reads it
// again. The super user's lock and unlock still work.
TEST_F(ZrServiceSearchTest, OnlyTheSuperUserWritesAtABucketsLockPath) {
  ASSERT_EQ(save(*m_owner, m_me, folder(m_me, L"projects", L"Projects")), ZrVolume::OK);
  ASSERT_EQ(share({{L"projects", kReadWrite}}), ZrVolume::OK);

  ZrDsId lock;
  ZrDsIdManager::instance()->getLockDsId(lock, m_me);
  // A record of no lock type, without "we", in the shared folder.
  ZrDatastoreObject squat;
  squat.setDsId(lock);
  squat.setName(L"squat");
  addFileFolderMembership(squat, recordPath(m_me, L"projects"));
  const struct {
    const char* who;
    RemoteClient* client;
    int32_t user;
  } writers[] = {{"the other user", m_other.get(), m_them}, {"the owner", m_owner.get(), m_me}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.who);
    EXPECT_EQ(save(*w.client, w.user, squat.getRecord()), ZrVolume::ACCESS_DENIED);
  }
  std::unique_ptr<ZrRecord> stored;
  EXPECT_EQ(m_owner->remote().getRecord(tokenFor(m_me), lock, stored), ZrVolume::NOT_FOUND);
  EXPECT_EQ(save(*m_owner, m_me, folder(m_me, L"before", L"Before")), ZrVolume::OK);

  const auto setLock = [&](bool writable) {
    ZrBucketAccess access;
    access.setDsId(lock);
    access.setWritesEnabled(writable);
    ZrRecord record = access.getRecord();
    return m_admin->remote().saveRecord(m_super, record, 0);
  };
  ASSERT_EQ(setLock(false), ZrVolume::OK);
  EXPECT_EQ(save(*m_owner, m_me, folder(m_me, L"locked", L"Locked")), ZrVolume::WRITE_DISABLED);
  ASSERT_EQ(setLock(true), ZrVolume::OK);
  EXPECT_EQ(save(*m_owner, m_me, folder(m_me, L"unlocked", L"Unlocked")), ZrVolume::OK);
}

// A record's access flags bind its owner too: a user who may write the
// owner's shared file keeps them as they are, and saves a new file there
// only with the owner's reading and writing of it, so that it cannot take
// either away from the owner. It still edits and adds files, and the owner
// still changes its own file's flags.
TEST_F(ZrServiceSearchTest, AUserWhoMayWriteASharedFolderLeavesTheOwnerReadingAndWritingItsFiles) {
  ASSERT_EQ(save(*m_owner, m_me, folder(m_me, L"projects", L"Projects")), ZrVolume::OK);
  ASSERT_EQ(save(*m_owner, m_me, file(m_me, L"plan", L"plan.txt", L"projects", 10, kJuly2023)), ZrVolume::OK);
  ASSERT_EQ(share({{L"projects", kReadWrite}}), ZrVolume::OK);
  const ZrDsId plan = recordPath(m_me, L"plan");
  // The file as a client of the user holds it, with the flags and name
  // given.
  const auto edited = [&](RemoteClient& client, int32_t user, uint32_t flags, const std::wstring& name) {
    std::unique_ptr<ZrRecord> stored;
    EXPECT_EQ(client.remote().getRecord(tokenFor(user), plan, stored), ZrVolume::OK);
    std::unique_ptr<ZrDatastoreObject> object = stored ? ZrDatastoreObject::createFromRecord(stored.get()) : nullptr;
    if (!object) return ZrRecord();
    object->setAccessFlags(flags);
    object->setName(name);
    return object->getRecord();
  };
  const uint32_t kReadOnly = ZrDatastoreObject::kReadAccessFlag;
  for (const uint32_t flags : {0u, kReadOnly, ZrDatastoreObject::kWriteAccessFlag}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(save(*m_other, m_them, edited(*m_other, m_them, flags, L"taken.txt")), ZrVolume::ACCESS_DENIED);
    std::unique_ptr<ZrRecord> stored;
    ASSERT_EQ(m_owner->remote().getRecord(tokenFor(m_me), plan, stored), ZrVolume::OK);
    EXPECT_EQ(ZrDatastoreObject::readFlags(*stored), ZrDatastoreObject::kDefaultAccessFlags);
  }
  EXPECT_EQ(save(*m_other, m_them, edited(*m_other, m_them, ZrDatastoreObject::kDefaultAccessFlags, L"edited.txt")),
            ZrVolume::OK);
  // New files of the other user in the shared folder.
  const auto added = [&](const std::wstring& leaf, uint32_t flags) {
    const ZrRecord made = file(m_me, leaf, leaf + L".txt", L"projects", 10, kJuly2023);
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(&made);
    object->setAccessFlags(flags);
    return save(*m_other, m_them, object->getRecord());
  };
  EXPECT_EQ(added(L"hidden", ZrDatastoreObject::kWriteAccessFlag), ZrVolume::ACCESS_DENIED);
  EXPECT_EQ(added(L"shown", ZrDatastoreObject::kDefaultAccessFlags), ZrVolume::OK);
  std::unique_ptr<ZrRecord> stored;
  EXPECT_EQ(m_owner->remote().getRecord(tokenFor(m_me), recordPath(m_me, L"hidden"), stored), ZrVolume::NOT_FOUND);
  EXPECT_EQ(m_owner->remote().getRecord(tokenFor(m_me), recordPath(m_me, L"shown"), stored), ZrVolume::OK);
  EXPECT_EQ(save(*m_owner, m_me, edited(*m_owner, m_me, kReadOnly | ZrDatastoreObject::kWriteAccessFlag, L"mine.txt")),
            ZrVolume::OK);
}

TEST_F(ZrServiceSearchTest, AnotherUserFindsOnlyWhatTheOwnersAccessListGrants) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const ZrAuthToken them = tokenFor(m_them);
  const auto in = [&](const wchar_t* leaf, bool recursive) {
    return ZrMembershipSpec(recordPath(m_me, leaf), ZrFolder::kFileFolderVector, recursive, false);
  };
  struct Case {
    const char* name;
    Search how;
    Names expected;
  };
  const Names shared = {L"Budget Report 2023.xlsx", L"travel report.pdf", L"Quarterly-Report.PDF"};
  const Case cases[] = {
      {"the owner's bucket", inBucket(m_me), shared},
      {"the shared folder", within(in(L"projects", false)), shared},
      {"the private folder", within(in(L"private", true)), {}},
  };
  for (const Case& c : cases) {
    const Found found = search(*m_other, them, ZrSearchFileNameQuery(L"report"), c.how);
    ASSERT_TRUE(found.answered) << c.name;
    EXPECT_EQ(found.err, L"") << c.name;
    EXPECT_EQ(asSet(found.names), c.expected) << c.name;
  }
  // In its own bucket it finds its own report only.
  EXPECT_EQ(asSet(search(*m_other, them, ZrSearchFileNameQuery(L"report")).names), Names{L"other report.pdf"});
}

TEST_F(ZrServiceSearchTest, AUserSearchAnswersASuperUserOnly) {
  const ZrSearchUserEmailSubstringQuery byEmail(L"other@");
  ZrSearchQueryData data;
  data.setQuery(&byEmail);

  // The administrator finds the other user by a part of its address and
  // gets its record.
  const auto userSearch = [&](RemoteClient& client, const ZrAuthToken& token) {
    RemoteSearchSession session(client.remote(), token);
    auto listener = std::make_shared<UserCollector>(&session);
    ZrSearchUserQuery request(&session, listener, data);
    EXPECT_TRUE(request.search());
    return std::move(listener->last);
  };
  ASSERT_TRUE(waitUntil([&] {
    const std::unique_ptr<ZrSearchUserResult> r = userSearch(*m_admin, m_super);
    return r && r->getUsers().size() == 1;
  }));
  const std::unique_ptr<ZrSearchUserResult> found = userSearch(*m_admin, m_super);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getErr(), L"");
  ASSERT_EQ(found->getUsers().size(), 1u);
  const std::unique_ptr<ZrUser> user = found->getUsers().front().getUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->getUserId(), m_them);

  // A plain user cannot build one.
  {
    RemoteSearchSession session(m_owner->remote(), tokenFor(m_me));
    try {
      ZrSearchUserQuery request(&session, std::make_shared<UserCollector>(&session), data);
      ADD_FAILURE() << "a plain user's user search was built";
    } catch (const ZrSearchQueryException& e) {
      EXPECT_EQ(e.message(), L"User search needs super-user auth token");
    }
  }
  // One it sends anyway, claiming the super user in its token, is run as
  // the connection's peer and refused.
  const std::unique_ptr<ZrSearchUserResult> forged = userSearch(*m_owner, tokenFor(m_me, ZrAuthToken::kSuperUserRole));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->getErr(), L"Server error.");
  EXPECT_TRUE(forged->getUsers().empty());
}

}  // namespace
}  // namespace zrservicesearch_test
