#pragma once
// What the file channel tests share: file contents of a fixed pattern and
// their Merkle hash, the bytes of files named by path (and the "file://"
// storage keys of a local provider), a super user's token, the working
// path of a group, and a recorder of the status answers to one request.
//
// Thread safety: the functions are free of shared state; a Replies is
// written on a connection's thread through its Observed and read by the
// test under it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "filechannel/zrfilechannel.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filemessage/zrfilechanstatus.h"
#include "login/zrauthtoken.h"
#include "message/zrmessageheader.h"
#include "protocol/zrmessagehandler.h"
#include "test_support/zrobserved.h"

class ZrConnection;
class ZrStorageManager;

namespace zrtest {

// The scheme of the storage keys a local provider gives.
inline const std::wstring kFileScheme = L"file://";

// `size` bytes of a pattern that starts from seed; another seed, other
// bytes.
std::string patterned(size_t size, char seed);
// The Merkle hash (SHA-1) of the bytes.
std::unique_ptr<ZrMerkleTreeFileHash> merkleOf(const std::string& bytes);
// The bytes of the file at path; empty when there is none.
std::string readBytes(const std::wstring& path);
// Writes the file at path, its folders made first.
void writeBytes(const std::wstring& path, const std::string& bytes);
// A token of no user with the super user's role.
ZrAuthToken superToken();
// The path of the group `name` in the bucket's working folder.
ZrDsId groupIn(int32_t bucket, const std::wstring& name);

// A storage key a client may write into a version of its own to reach
// stored bytes that are not that version's, named for the test's trace.
struct ForgedKey {
  const char* name;
  std::wstring key;
};
// Keys the service (storage manager `service`) must never take for the
// version `versionKey` of a group in ownBucket: the same version of a group
// in otherBucket, a file in the folder `beside` next to the store, the
// "delta" of a group in otherBucket and the "signature" of another group of
// ownBucket.
std::vector<ForgedKey> forgedKeys(ZrStorageManager& service, const std::wstring& beside, int32_t ownBucket,
                                  int32_t otherBucket, const std::wstring& versionKey);

// The status answers to the requests sent with a RecordingReply on it.
struct Replies {
  Observed observed;
  std::vector<ZrFileChanStatus> received;
};

// Records each status answer to a request of the type in a Replies, which
// must outlive the channel's connection.
class RecordingReply : public ZrResponseHandlerT<ZrFileChannel, ZrFileChanStatus> {
 public:
  RecordingReply(ZrFileChannel* channel, const std::wstring& type, Replies& replies)
      : ZrResponseHandlerT<ZrFileChannel, ZrFileChanStatus>(type, channel), m_replies(replies) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrFileChanStatus> status, ZrConnection*) override {
    m_replies.observed.update([&] { m_replies.received.push_back(*status); });
  }

 private:
  Replies& m_replies;
};

}  // namespace zrtest
