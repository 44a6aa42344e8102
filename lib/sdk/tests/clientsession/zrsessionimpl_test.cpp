// The session's digest of a text with the stored password hash (the text
// narrowed to one byte per UTF-16 unit, then the hash, in upper-case hex),
// and the status event as the host reads it: transfer lists from the
// core's provider, null where a list is empty, the differential state in
// the host's four steps.

#include "clientsession/zrsessionimpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/zrdifferentialuploadstatus.h"
#include "api/zrfiletransferstatus.h"
#include "api/zrfiletransferstatusiterator.h"
#include "clientsession/zrdifferentialuploadstatusimpl.h"
#include "clientsession/zrstatuseventimpl.h"
#include "event/zrdiffuploadstatusentry.h"
#include "event/zrfiletransferinfoprovider.h"
#include "event/zrstatusevent.h"
#include "event/zrtransferstatusentry.h"
#include "util/zrpath.h"

namespace zrsessionimpl_test {
namespace {

using ZRIMPL::ZrSessionImpl;

constexpr int kMd5 = 2;
constexpr int kSha1 = 3;

class FixedTransfers : public ZrFileTransferInfoProvider {
 public:
  void getActiveDownloads(std::vector<ZrTransferStatusEntry>& entries) override { entries = downloads; }
  void getActiveUploads(std::vector<ZrTransferStatusEntry>& entries) override { entries = uploads; }
  void getDiffUploadStatuses(std::vector<ZrDiffUploadStatusEntry>& entries) override { entries = diffs; }
  std::vector<ZrTransferStatusEntry> downloads;
  std::vector<ZrTransferStatusEntry> uploads;
  std::vector<ZrDiffUploadStatusEntry> diffs;
};

::ZrStatusEvent statusEvent(ZrFileTransferInfoProvider* provider, const std::wstring& watch = L"") {
  return ::ZrStatusEvent(true, false, watch, L"", 100, 200, 3, 4096, 10, 1, 512, 5, provider);
}

TEST(ZrSessionDigestTest, DigestsTheNarrowedTextFollowedByTheStoredHash) {
  struct Case {
    std::wstring text;
    std::string hash;
    int algorithm;
    std::wstring expected;
  };
  const Case cases[] = {
      // The empty text digests the hash alone.
      {L"", "", kMd5, L"D41D8CD98F00B204E9800998ECF8427E"},
      {L"", "abc", kMd5, L"900150983CD24FB0D6963F7D28E17F72"},
      {L"a", "bc", kMd5, L"900150983CD24FB0D6963F7D28E17F72"},
      {L"abc", "", kSha1, L"A9993E364706816ABA3E25717850C26C9CD0D89D"},
      // U+0161 keeps its low byte, 'a'.
      {L"\u0161", "", kMd5, L"0CC175B9C0F1B6A831C399E269772661"},
  };
  for (const Case& c : cases) {
    const auto* hash = reinterpret_cast<const uint8_t*>(c.hash.data());
    EXPECT_EQ(ZrSessionImpl::digestWithPasswordHash(c.text, hash, c.hash.size(), c.algorithm), c.expected)
        << c.algorithm;
  }
  EXPECT_EQ(ZrSessionImpl::digestWithPasswordHash(L"abc", nullptr, 0, 99), L"");
}

TEST(ZrStatusEventImplTest, EmptyTransferListsGiveNoIterators) {
  FixedTransfers none;
  ::ZrStatusEvent core = statusEvent(&none);
  ZRIMPL::ZrStatusEventImpl event(&core);
  EXPECT_FALSE(event.hasActiveUploads());
  EXPECT_FALSE(event.hasActiveDownloads());
  EXPECT_EQ(event.getUploads(), nullptr);
  EXPECT_EQ(event.getDownloads(), nullptr);
  EXPECT_EQ(event.getDifferentialUpload(), nullptr);
  EXPECT_FALSE(event.isFileSystemBusy());
  EXPECT_TRUE(event.isConnected());
  EXPECT_EQ(event.getUploadBytesRemaining(), 4096);
  EXPECT_EQ(event.getDownloadCount(), 1);
}

TEST(ZrStatusEventImplTest, TransfersAndTextsComeFromTheCoreEvent) {
  FixedTransfers transfers;
  transfers.uploads = {ZrTransferStatusEntry(ZrPath(L"/7/a", L'/'), L"k1", L"a.txt", 10, 100),
                       ZrTransferStatusEntry(ZrPath(L"/7/b", L'/'), L"k2", L"b.txt", 0, 50)};
  transfers.diffs = {ZrDiffUploadStatusEntry(ZrPath(L"/7/c", L'/'), L"k3", L"c.doc", 4)};
  ::ZrStatusEvent core = statusEvent(&transfers, L"/home/u/A");
  ZRIMPL::ZrStatusEventImpl event(&core);
  EXPECT_TRUE(event.isFileSystemBusy());
  std::unique_ptr<wchar_t[]> watch(event.getFileSystemWatchText());
  EXPECT_EQ(std::wstring(watch.get()), L"/home/u/A");
  std::unique_ptr<ZR::ZrFileTransferStatusIterator> uploads(event.getUploads());
  ASSERT_NE(uploads, nullptr);
  std::vector<std::wstring> names;
  while (uploads->hasNext()) {
    std::unique_ptr<ZR::ZrFileTransferStatus> status(uploads->next());
    names.push_back(std::wstring(status->getDsId()) + L" " + status->getDisplayName() + L" " +
                    std::to_wstring(status->getBytesTransferred()) + L"/" + std::to_wstring(status->getBytesTotal()));
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"/7/a a.txt 10/100", L"/7/b b.txt 0/50"}));
  EXPECT_EQ(uploads->next(), nullptr);
  EXPECT_EQ(event.getDownloads(), nullptr);
  std::unique_ptr<ZR::ZrDifferentialUploadStatus> diff(event.getDifferentialUpload());
  ASSERT_NE(diff, nullptr);
  EXPECT_EQ(std::wstring(diff->getDsId()), L"/7/c");
  EXPECT_EQ(diff->getState(), 1);
}

TEST(ZrStatusEventImplTest, DifferentialStatesMapToTheHostsFourSteps) {
  const int expected[] = {3, 0, 0, 0, 1, 2, 3, 3, 3};
  for (int state = 0; state <= 8; ++state) {
    EXPECT_EQ(ZRIMPL::ZrDifferentialUploadStatusImpl::hostState(state), expected[state]) << state;
  }
}

}  // namespace
}  // namespace zrsessionimpl_test
