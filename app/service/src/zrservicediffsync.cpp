/*
 * Serves two kinds of client records, requests to build a file version from a delta and requests
 * to delete stored bytes, through two standing queries on one super-user session. A sync request
 * goes from kSignaturePending to kDeltaPending once a signature of the previous version is stored,
 * and from kPatchPending to kComplete once the delta is applied and the target group saved; a
 * failure is recorded as kFailed. That state lives in the saved record, so the handlers keep
 * nothing between reports. Because the session is not tied to one user, the handlers themselves
 * check buckets and compare storage keys with derived ones.
 */
#include "zrservicediffsync.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfileremovalrequest.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrhashpipeline.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "filehash/zrrsyncfile.h"
#include "fs/zrdurablefolders.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "storage/zrmediatype.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "upload/zrclientfailurestandingquery.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace {
namespace servicediffsync {

constexpr wchar_t kAgentName[] = L"nimbulark-service diff sync";
constexpr wchar_t kWholeDatastore[] = L"/";
// A sync request is itself a file group: its signature and delta are versions of it, which is why
// storedVersion() and storedPath() take requests and targets alike.
constexpr wchar_t kRequestTypePath[] = L"ZrDiffSyncRequest.ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kRemovalTypePath[] = L"ZrFileRemovalRequest.ZrDatastoreObject";
// The storage status of a key whose file is gone already.
constexpr int32_t kStorageNotFound = 3;
// From this size on a patched version is hashed on a thread of its own
// while the patch goes on writing it.
constexpr int64_t kPipelinedHashBytes = int64_t{4} << 20;

ZrLogger* log() {
  static ZrLogger* const s_log = zrGetLogger(L"service.diff_sync");
  return s_log;
}

std::unique_ptr<ZrQuery> wholeDatastoreQuery(ZrDatastoreSession* session, const wchar_t* name,
                                             const wchar_t* typePath) {
  // The query starts at the datastore's root and tests the record type alone, so requests are
  // reported whatever their state or bucket; the handlers decide which of them to act on.
  auto query = std::make_unique<ZrQuery>(session, ZrDsId(kWholeDatastore), 0);
  query->setName(name);
  query->addTest(ZrObjectType(typePath), nullptr);
  return query;
}

template <class T>
std::unique_ptr<T> objectOf(std::unique_ptr<ZrRecord> record) {
  if (!record) return nullptr;
  std::unique_ptr<ZrDatastoreObject> object;
  try {
    // A record that does not load is logged and dropped here, so the exception does not travel up
    // into the standing query that called the handler.
    object = ZrDatastoreObject::createFromRecord(std::move(record));
  } catch (const ZrException& e) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, L"a reported record does not load: " << e.text());
    return nullptr;
  }
  // Ownership moves only after the cast has succeeded. An object of another type is still held by
  // object at the early return and is destroyed there; releasing it before the test would leak it.
  T* typed = dynamic_cast<T*>(object.get());
  if (typed == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<T>(typed);
}

// The file a "file://" key names, for the rsync steps.
std::string pathOfKey(const std::wstring& key) {
  ZrPath path;
  ZrStorageManager::storageKeyToPath(path, key);
  return zr::toSystemPath(path.getPath());
}

// The global version of the key that the record says the service holds the
// contents of.
const ZrFileInfo* storedVersion(ZrFileGroup& group, const std::wstring& key) {
  // The pointer returned points into the group's own map, so it may be used only while the group
  // lives and keeps that entry. Null stands for an unknown version, one not present on the server
  // and one without a storage key.
  const auto found = group.getGlobalMap().find(key);
  if (found == group.getGlobalMap().end()) return nullptr;
  const ZrFileInfo& version = found->second;
  return version.isPresentOnServer() && !version.getStorageKey().empty() ? &version : nullptr;
}

// Whether the request and the group it targets lie in one bucket: a request
// acts for the owner of the bucket it was saved in, on that bucket alone.
bool sameBucket(const ZrDsId& request, const ZrDsId& target) {
  const int32_t bucket = ZrDsId::findBucketId(request);
  // A negative number is no bucket; without the first test, two ids that both lack a bucket would
  // compare as equal.
  return bucket >= 0 && bucket == ZrDsId::findBucketId(target);
}

// Where the service keeps a version of the group: made from the group's
// path and the version key alone (a group with no versions), so no field a
// client wrote into the record (a storage key, a cache name) moves it.
bool sameHash(const ZrFileHash& a, const ZrFileHash& b) {
  // Name and length are compared before the bytes, so memcmp runs only on two hashes of the same
  // length and reads past the end of neither.
  return a.getAlgorithmName() == b.getAlgorithmName() && a.getHashLength() == b.getHashLength() &&
         std::memcmp(a.getHashBytes(), b.getHashBytes(), a.getHashLength()) == 0;
}

}  // namespace servicediffsync
}  // namespace

namespace sds = servicediffsync;

ZrServiceDiffSync::ZrServiceDiffSync() : m_storage(*ZrStorageManager::instance()) {}

ZrServiceDiffSync::~ZrServiceDiffSync() { stop(); }

void ZrServiceDiffSync::start() {
  if (m_started) return;
  m_started = true;
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(sds::kAgentName);
  m_session = std::make_shared<ZrDatastoreSession>(ZrThreadTaskManager::getDefault());
  m_session->open(token);
  // Both queries call back into this object, so they must be gone before it is; the destructor
  // sees to that through stop(). They are opened last, on a session that is already open, because
  // the handlers use m_session.
  m_requests = std::make_unique<ZrClientFailureStandingQuery>(
      [](ZrDatastoreSession* session) {
        return sds::wholeDatastoreQuery(session, kRequestQueryName, sds::kRequestTypePath);
      },
      [this](std::unique_ptr<ZrRecord> record) { handleRequest(std::move(record)); });
  m_removals = std::make_unique<ZrClientFailureStandingQuery>(
      [](ZrDatastoreSession* session) {
        return sds::wholeDatastoreQuery(session, kRemovalQueryName, sds::kRemovalTypePath);
      },
      [this](std::unique_ptr<ZrRecord> record) { handleRemoval(std::move(record)); });
  m_requests->open(m_session);
  m_removals->open(m_session);
  ZR_LOG(sds::log(), ZR_LOG_INFO, L"differential sync and file removals are served");
}

void ZrServiceDiffSync::stop() {
  // Makes a repeated call harmless, such as the destructor's after an explicit stop(), when
  // m_session is already null.
  if (!m_started) return;
  m_started = false;
  // The queries go first, while the session they were opened on still exists; the session is
  // closed only when neither of them is left.
  m_requests.reset();
  m_removals.reset();
  m_session->close();
  m_session.reset();
}

// ---- Differential sync requests ----

void ZrServiceDiffSync::handleRequest(std::unique_ptr<ZrRecord> record) {
  std::unique_ptr<ZrDiffSyncRequest> request = sds::objectOf<ZrDiffSyncRequest>(std::move(record));
  if (!request) return;
  try {
    const int32_t state = request->getState();
    // Only the two states that lead to work are checked. Were finished requests checked as well,
    // one with a foreign target would be failed and saved again each time it was reported.
    if ((state == ZrDiffSyncRequest::kSignaturePending || state == ZrDiffSyncRequest::kPatchPending) &&
        !sds::sameBucket(request->getDsId(), request->getTarget())) {
      fail(*request, L"the target is not in the request's bucket");
      return;
    }
    switch (state) {
      case ZrDiffSyncRequest::kSignaturePending:
        // On false the request has already been saved as kFailed, so its state must not be
        // overwritten here. The signature's entry in the request's map is saved together with the
        // new state.
        if (makeSignature(*request)) saveState(*request, ZrDiffSyncRequest::kDeltaPending);
        break;
      case ZrDiffSyncRequest::kPatchPending:
        // A missing delta is no failure: the request stays unsaved in kPatchPending and is looked
        // at again when it is next reported, by which time the delta may be stored.
        if (sds::storedVersion(*request, ZrDiffSyncRequest::kDeltaKey) == nullptr) {
          ZR_LOG(sds::log(), ZR_LOG_DEBUG2, L"request " << request->getDsId().getPath() << L": delta not yet stored");
          break;
        }
        if (applyDelta(*request)) saveState(*request, ZrDiffSyncRequest::kComplete);
        break;
      // kDeltaPending, kComplete and kFailed end up here, so a report caused by the service's own
      // save of a request starts no further work.
      default:
        break;
    }
  } catch (const ZrException& e) {
    fail(*request, L"unexpected failure: " + e.text());
  }
}

std::unique_ptr<ZrFileGroup> ZrServiceDiffSync::readTarget(const ZrDiffSyncRequest& request) {
  std::unique_ptr<ZrDatastoreObject> object;
  // The group is read anew for each step, since it may have changed between signature and patch. A
  // target that is gone and one that is no file group both give null, which the callers turn into
  // a failed request.
  const int32_t status = m_session->getObject(object, request.getTarget());
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (status != ZrVolume::OK || group == nullptr) {
    ZR_LOG_LOC(sds::log(), ZR_LOG_ERROR,
               L"target " << request.getTarget().getPath() << L" of request " << request.getDsId().getPath()
                          << L" not read: status " << status);
    return nullptr;
  }
  object.release();
  return std::unique_ptr<ZrFileGroup>(group);
}

bool ZrServiceDiffSync::makeSignature(ZrDiffSyncRequest& request) {
  std::unique_ptr<ZrFileGroup> target = readTarget(request);
  if (!target) {
    fail(request, L"target unavailable");
    return false;
  }
  const auto version = target->getGlobalMap().find(request.getTargetKey());
  // The signature describes the version before the target: if the target key is v3 and its
  // previous key is v2, the file of v2 is read, because the delta will later be applied to that
  // file. A missing target version, a missing v2 and a v2 that is not stored all give the empty
  // path.
  const std::string previous =
      version == target->getGlobalMap().end() ? std::string() : storedPath(*target, version->second.getPreviousKey());
  if (previous.empty()) {
    fail(request, L"the version before " + request.targetVersionPath() + L" is not stored on the service");
    return false;
  }
  std::wstring key;
  std::wstring storageClass;
  // The key is derived from the request's own id, so the signature is stored as a version of the
  // request and the target group is not touched.
  if (m_storage.storageKeyOf(request.getDsId(), ZrDiffSyncRequest::kSignatureKey, key, storageClass) != 0) {
    fail(request, L"no storage key for the signature");
    return false;
  }
  const std::string path = sds::pathOfKey(key);
  if (ZrDurableFolders::create(std::filesystem::path(path).parent_path().string()) != 0) {
    fail(request, L"no folder for the signature");
    return false;
  }
  ZrFileInfo& signature = request.getGlobalMap()[ZrDiffSyncRequest::kSignatureKey];
  const ZrRsyncFile::Status made = ZrRsyncFile::signature(previous, path);
  if (made != ZrRsyncFile::Status::kOk) {
    fail(request, L"signature not made: " + zr::fromSystemPath(ZrRsyncFile::describe(made)));
    return false;
  }
  signature.linkToFile(key, storageClass,
                       ZrMediaType(ZrDiffSyncRequest::kDeltaMediaType, ZrDiffSyncRequest::kDeltaMediaSubtype),
                       [this](const std::wstring& k) { return m_storage.openRead(k); });
  std::unique_ptr<ZrURLStorageTxn> txn;
  // The hash is an addition, not a condition: when the stored signature cannot be opened or
  // hashed, the entry keeps no new hash and the step still succeeds.
  if (m_storage.createReadTxn(key, 0, txn) == 0 && txn) {
    ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    if (std::unique_ptr<ZrFileHash> hash = hasher.hash(*txn)) signature.setFileHashEx(hash.get());
  }
  // These flags change only the object in memory; they reach the datastore when handleRequest()
  // saves the new state.
  signature.setPresentOnServer(true);
  signature.setHaveLocalCopy(true);
  signature.setLocalCopyReleased(true);
  ZR_LOG(sds::log(), ZR_LOG_INFO,
         L"request " << request.getDsId().getPath() << L": signature of " << target->getDsId().getPath() << L"/"
                     << version->second.getPreviousKey() << L" stored at " << key);
  return true;
}

bool ZrServiceDiffSync::applyDelta(ZrDiffSyncRequest& request) {
  std::unique_ptr<ZrFileGroup> target = readTarget(request);
  if (!target) {
    fail(request, L"target unavailable");
    return false;
  }
  const auto found = target->getGlobalMap().find(request.getTargetKey());
  if (found == target->getGlobalMap().end()) {
    fail(request, L"target version " + request.targetVersionPath() + L" not found");
    return false;
  }
  ZrFileInfo& version = found->second;
  // Patched before (or sent whole meanwhile): the service holds the bytes
  // at its own key. The record's word that they are stored is the client's.
  std::error_code unread;
  // Both tests are needed: storedPath() goes by the record and the derived key, while
  // is_regular_file looks at the disk. A version recorded as stored whose file is gone is
  // therefore patched again. The error_code form reports a failed look as false instead of
  // throwing.
  if (const std::string stored = storedPath(*target, request.getTargetKey());
      !stored.empty() && std::filesystem::is_regular_file(stored, unread)) {
    return true;
  }
  const std::string previous = storedPath(*target, version.getPreviousKey());
  // Null when the version has no hash or one of another class. Without it the patched file could
  // not be checked against anything, so the request fails before any work is done.
  const auto* expected = dynamic_cast<const ZrFileHash*>(version.getFileHashEx());
  if (previous.empty() || expected == nullptr) {
    fail(request,
         previous.empty() ? L"the previous version is not stored on the service" : L"the target version has no hash");
    return false;
  }
  // handleRequest() saw only that the record calls the delta stored; here its storage key must
  // also be the derived one, or the path is empty.
  const std::string delta = storedPath(request, ZrDiffSyncRequest::kDeltaKey);
  if (delta.empty()) {
    fail(request, L"the delta is not stored where the service keeps it");
    return false;
  }
  std::wstring key;
  std::wstring storageClass;
  if (m_storage.storageKeyOf(target->getDsId(), request.getTargetKey(), key, storageClass) != 0) {
    fail(request, L"no storage key for the target version");
    return false;
  }
  const std::string path = sds::pathOfKey(key);
  std::error_code ignored;
  if (ZrDurableFolders::create(std::filesystem::path(path).parent_path().string()) != 0) {
    fail(request, L"no folder for the target version");
    return false;
  }
  // The new file is hashed as the patch writes it; a large one on a
  // pipeline's thread, so that hashing and writing overlap. The delta and
  // the target's size are the client's: the patch writes no more than that
  // size, and the result replaces what the target's key holds only once its
  // hash is the one the client gave.
  const int64_t targetSize = version.getTotalSize();
  // Zero is a valid size, that of an empty file; only a negative one is refused. The same number
  // is both the patch's upper limit and the exact size that accept() demands.
  if (targetSize < 0) {
    fail(request, L"the target version has no size");
    return false;
  }
  // Declared before pipeline on purpose: locals are destroyed in reverse order, so the pipeline,
  // whose callback holds a reference to hasher, is gone before hasher is on every way out.
  ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
  std::unique_ptr<ZrHashPipeline> pipeline;
  // The limit is 4 MiB: a target of 4194304 bytes gets a pipeline, one of 4194303 is hashed in
  // place. If startOrNull gives null, written() hashes in place as well, so a large file needs no
  // separate fallback.
  if (targetSize >= sds::kPipelinedHashBytes) {
    pipeline = ZrHashPipeline::startOrNull(
        [&hasher](const uint8_t* bytes, size_t length) { hasher.update(bytes, length); }, sds::log());
  }
  int64_t size = 0;
  std::wstring refusal;
  const auto written = [&hasher, &pipeline, &size](const uint8_t* bytes, size_t length) {
    // The hasher is fed from one side only: while a pipeline exists its callback makes the
    // updates, and this lambda must not call hasher.update itself, or blocks would be hashed twice
    // or out of order.
    if (pipeline) {
      pipeline->feed(bytes, length);
    } else {
      hasher.update(bytes, length);
    }
    size += static_cast<int64_t>(length);
  };
  const auto accept = [&]() {
    // Blocks may still be queued when the patch has written its last byte. drain() has to come
    // before hasher.finish(), or the root would be computed from part of the file. The failure
    // text is copied while the pipeline still exists.
    if (pipeline && !pipeline->drain()) {
      refusal = L"hashing the patched file failed: " + pipeline->failure();
      return false;
    }
    pipeline.reset();
    // The result must be the very file the client hashed.
    const ZrHashBlock root = hasher.finish();
    const ZrMerkleTreeFileHash hash(root.bytes.get(), root.length);
    // The patch stops a file from growing beyond targetSize but not from ending early, so the size
    // is compared too: a delta that yields 900 bytes for a target of 1000 is refused.
    if (!sds::sameHash(hash, *expected) || size != targetSize) {
      refusal = L"the patched file does not match the hash of " + request.targetVersionPath();
      return false;
    }
    return true;
  };
  const ZrRsyncFile::Status patched = ZrRsyncFile::patch(previous, delta, path, targetSize, written, accept);
  // Kept apart from the other failures because refusal is filled only when accept() has said no;
  // the remaining statuses are described by ZrRsyncFile.
  if (patched == ZrRsyncFile::Status::kRejected) {
    fail(request, refusal);
    return false;
  }
  if (patched != ZrRsyncFile::Status::kOk) {
    fail(request, L"patch failed: " + zr::fromSystemPath(ZrRsyncFile::describe(patched)));
    return false;
  }
  // The storage key and the present-on-server flag are what storedVersion() asks for, so once
  // saved this version can serve as the previous one of a later sync.
  version.setStorageKey(key);
  version.setStorageClass(storageClass);
  version.setLocalSize(size);
  version.setPresentOnServer(true);
  version.setHaveLocalCopy(true);
  version.setLocalCopyReleased(true);
  // The target is saved before the caller marks the request kComplete, so a completed request
  // implies a saved version. If the service stops between the two saves, the next report finds the
  // file stored, returns early and only completes the request.
  const int32_t saved = m_session->saveObject(*target);
  if (saved != ZrVolume::OK) {
    // The file at the key is the version's own (its hash matched), and a
    // whole upload of the version may have written the same key meanwhile
    // and saved the version as stored: it goes only once the group no
    // longer has the version.
    if (!hasVersion(request)) std::filesystem::remove(path, ignored);
    fail(request, L"the target group was not saved: status " + std::to_wstring(saved));
    return false;
  }
  ZR_LOG(sds::log(), ZR_LOG_INFO,
         L"request " << request.getDsId().getPath() << L": " << request.targetVersionPath() << L" patched, stored at "
                     << key);
  return true;
}

bool ZrServiceDiffSync::hasVersion(const ZrDiffSyncRequest& request) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session->getObject(object, request.getTarget());
  // The answer decides whether a file is deleted, so false is given only when the group is known
  // to be gone or to lack the version; a failed read counts as still having it. The caller's own
  // copy of the group cannot answer this, as it still contains the version.
  if (status == ZrVolume::NOT_FOUND) return false;
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (status != ZrVolume::OK || group == nullptr) {
    ZR_LOG_LOC(sds::log(), ZR_LOG_ERROR,
               L"target " << request.getTarget().getPath() << L" of request " << request.getDsId().getPath()
                          << L" not read again: status " << status << L"; its patched version is kept");
    return true;
  }
  return group->getGlobalMap().count(request.getTargetKey()) != 0;
}

std::string ZrServiceDiffSync::storedPath(ZrFileGroup& group, const std::wstring& versionKey) {
  // The empty string is the one sign of failure, whether the version is not recorded as stored, no
  // key can be derived or the recorded key differs from the derived one. A path that is returned
  // says nothing about the file being on disk.
  const ZrFileInfo* version = sds::storedVersion(group, versionKey);
  if (version == nullptr) return std::string();
  std::wstring key;
  std::wstring storageClass;
  if (m_storage.storageKeyOf(group.getDsId(), versionKey, key, storageClass) != 0) {
    return std::string();
  }
  if (version->getStorageKey() != key) {
    ZR_LOG_LOC(sds::log(), ZR_LOG_ERROR,
               L"version " << group.getDsId().getPath() << L"/" << versionKey << L" names storage key "
                           << version->getStorageKey() << L", not the service's " << key << L": not read");
    return std::string();
  }
  return sds::pathOfKey(key);
}

bool ZrServiceDiffSync::saveState(ZrDiffSyncRequest& request, int32_t state) {
  request.setState(state);
  // When the save fails, the datastore still has the earlier state although the object in memory
  // shows the new one, so a later report of the record repeats the step.
  const int32_t saved = m_session->saveObject(request);
  if (saved != ZrVolume::OK) {
    ZR_LOG_LOC(sds::log(), ZR_LOG_ERROR,
               L"request " << request.getDsId().getPath() << L" not saved in state " << state << L": status " << saved);
    return false;
  }
  return true;
}

void ZrServiceDiffSync::fail(ZrDiffSyncRequest& request, const std::wstring& why) {
  ZR_LOG_LOC(
      sds::log(), ZR_LOG_ERROR,
      L"request " << request.getDsId().getPath() << L" for " << request.targetVersionPath() << L" failed: " << why);
  // handleRequest() does nothing for kFailed, so the service does not retry by itself. The result
  // of the save is not passed on, as saveState() has already logged a failure.
  saveState(request, ZrDiffSyncRequest::kFailed);
}

// ---- File removal requests ----

void ZrServiceDiffSync::handleRemoval(std::unique_ptr<ZrRecord> record) {
  std::unique_ptr<ZrFileRemovalRequest> request = sds::objectOf<ZrFileRemovalRequest>(std::move(record));
  if (!request) return;
  const ZrDsId requestPath = request->getDsId();
  const std::wstring& key = request->getStorageKey();
  // The request is a client's record: it may remove only the stored bytes
  // of a version of a group in its own bucket, at the key the service
  // derives for them, never a key it merely names.
  bool heeded = !key.empty() && ZrDsId::findBucketId(requestPath) == ZrDsId::findBucketId(request->getGroupDsId()) &&
                m_storage.isStorageKeyOf(key, request->getGroupDsId(), request->getFileInfoKey());
  // The key has matched the version it is claimed for; what remains is whether the group still
  // needs the bytes.
  if (heeded) {
    std::unique_ptr<ZrDatastoreObject> object;
    const int32_t read = m_session->getObject(object, request->getGroupDsId());
    // NOT_FOUND goes on with a null object: without a group no version can use the bytes, so they
    // may be removed. Any other error leaves the question open, and the request is kept.
    if (read != ZrVolume::OK && read != ZrVolume::NOT_FOUND) {
      ZR_LOG_LOC(sds::log(), ZR_LOG_ERROR,
                 L"file removal " << requestPath.getPath() << L": group not read, status " << read);
      return;  // left for the next report
    }
    if (auto* group = dynamic_cast<ZrFileGroup*>(object.get())) {
      ZrFileGroup::FileInfoIterator versions(*group);
      std::wstring versionKey;
      bool fromGlobal = false;
      ZrFileInfo* version = nullptr;
      // Still in use: the group still has the version, or a version of it
      // still records the key.
      if (group->getFileInfoByKey(request->getFileInfoKey().c_str()) != nullptr) heeded = false;
      // Versions can share a stored file: if version A is gone but version B still records A's
      // key, deleting the bytes would leave B without contents. The first match ends the search.
      while (heeded && versions.next(versionKey, fromGlobal, version)) {
        if (version->getStorageKey() == key) heeded = false;
      }
    }
  }
  if (!heeded) {
    ZR_LOG_LOC(sds::log(), ZR_LOG_ERROR,
               L"file removal " << requestPath.getPath() << L" of " << key
                                << L" refused: not of the request's bucket or still in use");
  } else {
    int32_t removed = -1;
    try {
      // Failure can arrive as a return value or as an exception, and both are brought into removed
      // so that one test below covers them.
      removed = m_storage.remove(key);
    } catch (const ZrStorageException& e) {
      removed = e.getStatus();
    }
    // Bytes that are already gone count as removed. Otherwise a request whose file was deleted but
    // whose own record could not be removed would fail on every later report and never be cleared.
    if (removed != 0 && removed != sds::kStorageNotFound) {
      ZR_LOG_LOC(sds::log(), ZR_LOG_ERROR,
                 L"file removal " << requestPath.getPath() << L" of " << key << L" failed: status " << removed);
      return;
    }
    ZR_LOG(sds::log(), ZR_LOG_INFO, L"file removal " << requestPath.getPath() << L": removed " << key);
  }
  // Reached by refused requests as well as by carried-out ones, so a refused request is not
  // reported again. Only the two early returns above keep the record for another attempt.
  const int32_t gone = m_session->removeRecord(requestPath, ZrLocalVolume::kRemovePurge);
  if (gone != ZrVolume::OK) {
    ZR_LOG_LOC(sds::log(), ZR_LOG_ERROR, L"file removal " << requestPath.getPath() << L" not removed: " << gone);
  }
}
