/*
 * Runs ZrURLHandle against an in-memory device whose answers come from a script, to pin down how
 * the handle loops over short reads and writes, opens itself, reports failures and copies. The
 * test and the device share the script through a shared_ptr, so what was written and how the
 * device was closed can still be read after the handle is gone. A handle either throws or logs and
 * returns a failure value, and the failure tests run the same operation in both modes. The copy
 * tests join two handles and watch progress through a recording listener.
 */
#include "url/zrurlhandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "url/zrurlcopylistener.h"

namespace zrurlhandle_test {
namespace {

// What a scripted device does and what it saw.
struct DeviceScript {
  // The members down to size are set by a test before use and leave a well-behaved device when
  // untouched: SIZE_MAX sets no limit, and 0 or false switches a special answer off.
  std::string content;              // what reads deliver
  size_t readStep = SIZE_MAX;       // bytes per read call
  bool givesAllAvailable = false;   // readAvailable hands over every byte left
  size_t failReadAfter = SIZE_MAX;  // reads past this many bytes return -1
  int64_t readOverride = 0;         // when not 0, every read returns this
  size_t writeStep = SIZE_MAX;      // bytes per write call
  int64_t writeOverride = 0;        // when not 0, every write returns this
  bool throwOnOpen = false;
  bool throwOnClose = false;
  // Reported by every size call. A copy passes the source's value on as the total in its progress
  // reports.
  int64_t size = -1;

  // From here on the device itself changes the members. A script given to a second handle would go
  // on from this position, so a test that needs a fresh start has to make a new script.
  size_t readPos = 0;
  std::string written;
  int writeCalls = 0;
  std::vector<bool> closes;  // the abort flag of every close
};

// Device without any real resource behind it. It is handed to the handle ready made, so no
// protocol lookup is involved.
class ScriptedDevice : public ZrURLDevice {
 public:
  ScriptedDevice(std::shared_ptr<DeviceScript> script) : ZrURLDevice(ZrURL(L"fake://x")), m_s(std::move(script)) {}

  bool open(ZrURLMode) override {
    if (m_s->throwOnOpen) throw ZrStorageException(ZrStorageException::kNotFound, L"no such thing");
    return true;
  }
  void close(bool abort) override {
    // Recorded before the throw, so a refused close still shows up in the list.
    m_s->closes.push_back(abort);
    if (m_s->throwOnClose) throw ZrStorageException(ZrStorageException::kConflict, L"close refused");
  }
  int64_t read(ZrBufPosition& to, int64_t maxBytes) override {
    // The override moves neither the buffer nor the read position; the handle sees a count with no
    // bytes behind it.
    if (m_s->readOverride != 0) return m_s->readOverride;
    // Tested once, before the bytes are delivered, so a read that starts below the limit may run
    // past it. With a limit of 8 and reads of 8, the first read succeeds and the second returns
    // -1.
    if (m_s->readPos >= m_s->failReadAfter) return -1;
    // The smallest of request, step and remainder wins: with 10 bytes, a step of 3 and position 9,
    // a request for 7 gives 1. At the end of the content the result is 0, which stands for end of
    // data.
    size_t n = std::min<size_t>({static_cast<size_t>(maxBytes), m_s->readStep, m_s->content.size() - m_s->readPos});
    ZrBuf::writeBytes(to, m_s->content.data() + m_s->readPos, n);
    m_s->readPos += n;
    return static_cast<int64_t>(n);
  }
  int64_t readAvailable(ZrBufPosition& to, int64_t wanted) override {
    // Without the flag this is an ordinary read bounded by the request. With it the request is
    // ignored and the caller can get far more than it wanted.
    if (!m_s->givesAllAvailable) return read(to, wanted);
    const size_t n = m_s->content.size() - m_s->readPos;
    ZrBuf::writeBytes(to, m_s->content.data() + m_s->readPos, n);
    m_s->readPos += n;
    return static_cast<int64_t>(n);
  }
  int64_t write(ZrBufPosition& from, int64_t count) override {
    ++m_s->writeCalls;
    // An overridden call is still counted, but takes nothing from the buffer.
    if (m_s->writeOverride != 0) return m_s->writeOverride;
    // The step caps what one call accepts, so a larger count comes back as a short write and the
    // handle has to call again for the rest.
    std::string bytes(std::min<size_t>(static_cast<size_t>(count), m_s->writeStep), '\0');
    const size_t n = ZrBuf::readSome(from, bytes.data(), bytes.size());
    m_s->written.append(bytes.data(), n);
    return static_cast<int64_t>(n);
  }
  int64_t getSize() override { return m_s->size; }
  void getSizeInfo(ZrURLStat& info) override { info.size = m_s->size; }
  int64_t getLength() override { return m_s->size; }
  int64_t getModificationTime() override { return 0; }
  bool stat(int64_t& size, int64_t& modified) override {
    size = m_s->size;
    modified = 0;
    return true;
  }

 private:
  std::shared_ptr<DeviceScript> m_s;
};

// The handle owns the device, while the caller keeps its share of the script. The URL given here
// is the one that ends the error messages expected below.
std::unique_ptr<ZrURLHandle> makeHandle(const std::shared_ptr<DeviceScript>& script, bool noException) {
  return std::make_unique<ZrURLHandle>(ZrURL(L"fake://x"), std::make_unique<ScriptedDevice>(script), noException);
}

std::string bufferText(ZrBuf& buffer) {
  // A new position starts at the first byte, so the whole content is read and the caller's own
  // position stays where it was.
  ZrBufPosition pos(buffer);
  std::string out(buffer.dataSize(), '\0');
  ZrBuf::readSome(pos, out.data(), out.size());
  return out;
}

// Appends the text to the buffer; the caller reads it through a position of its own.
void fill(ZrBuf& buffer, const std::string& text) {
  ZrBufPosition pos(buffer);
  ZrBuf::writeBytes(pos, text.data(), text.size());
}

// Runs the operation on a handle in each mode: it must throw status and
// message with exceptions, and without them give the failure result and log
// the message with ", status <n>".
template <typename Operation>
void expectFailureInBothModes(const std::function<std::shared_ptr<DeviceScript>()>& makeScript, Operation operation,
                              int32_t status, const std::wstring& message) {
  {
    // Each mode gets its own script from the factory, so what the first run used up cannot affect
    // the second.
    auto handle = makeHandle(makeScript(), false);
    try {
      // The throw has to leave from inside the operation. The flag tells the operation to skip its
      // check of the return value if nothing is thrown, and the failure is then reported by the
      // next line.
      operation(*handle, false);
      ADD_FAILURE() << "no throw";
    } catch (const ZrStorageException& e) {
      EXPECT_EQ(e.getStatus(), status);
      EXPECT_EQ(e.message(), message);
    }
  }
  // Capturing starts after the throwing run, so a line found below can come only from the run
  // without exceptions.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.url.handle"), ZR_LOG_ERROR);
  auto handle = makeHandle(makeScript(), true);
  operation(*handle, true);
  const auto messages = capture.messages();
  const std::wstring expected = message + L", status " + std::to_wstring(status);
  // Only the end of a line is compared, because a log line may carry other text before the
  // message.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::wstring& m) {
    return m.ends_with(expected);
  })) << "no log line ending in the failure";
}

// With at most 3 bytes per device call, the request for 4 needs calls of 3 and 1. The request for
// 100 then gets 3 and 3, and the 0 that follows ends it with 6.
TEST(ZrURLHandleTest, ReadAsksTheDeviceUntilFullOrEnd) {
  auto script = std::make_shared<DeviceScript>();
  script->content = "0123456789";
  script->readStep = 3;
  auto handle = makeHandle(script, false);
  ZrBuf buffer(64, true);
  ZrBufPosition pos(buffer);

  EXPECT_EQ(handle->read(pos, 4), 4);    // stops at the request
  EXPECT_TRUE(handle->isOpen());         // opened for reading on the way
  EXPECT_EQ(handle->read(pos, 100), 6);  // more than there is: the rest, at the end
  EXPECT_EQ(handle->read(pos, 100), 0);
  EXPECT_EQ(handle->read(pos, 0), 0);
  EXPECT_EQ(bufferText(buffer), "0123456789");
}

// A negative count and a count above the request end in the same error. Believing the second would
// mean reporting bytes that were never put into the buffer.
TEST(ZrURLHandleTest, BadReadsAreReadErrors) {
  auto negative = [] {
    auto s = std::make_shared<DeviceScript>();
    s->readOverride = -5;
    return s;
  };
  auto tooMany = [] {
    auto s = std::make_shared<DeviceScript>();
    s->readOverride = 11;  // more than the 10 asked
    return s;
  };
  auto read = [](ZrURLHandle& handle, bool noException) {
    ZrBuf buffer(64, true);
    ZrBufPosition pos(buffer);
    // The request has to stay below the 11 that the second script claims, or that case would no
    // longer be an excess.
    const int64_t n = handle.read(pos, 10);
    if (noException) {
      // The device's own -5 does not pass through; the handle's failure value is -1.
      EXPECT_EQ(n, -1);
    }
  };
  expectFailureInBothModes(negative, read, 2, L"Read error fake://x");
  expectFailureInBothModes(tooMany, read, 2, L"Read error fake://x");
}

// A device that takes one byte per call uses up the budget exactly with 100 bytes, which must
// succeed. With 101 bytes one is left over after the hundredth call, and the write fails.
TEST(ZrURLHandleTest, WriteHasABudgetOfOneHundredDeviceCalls) {
  auto script = std::make_shared<DeviceScript>();
  script->writeStep = 1;
  auto handle = makeHandle(script, false);
  ZrBuf buffer(4096, false);
  // The 'b' bytes lie behind the 100 requested ones, so the comparison below also shows that the
  // write stops at its count and not at the end of the buffer.
  fill(buffer, std::string(100, 'a') + std::string(101, 'b'));
  ZrBufPosition pos(buffer);
  EXPECT_TRUE(handle->write(pos, 100));
  EXPECT_EQ(script->written, std::string(100, 'a'));

  auto oneByte = [] {
    auto s = std::make_shared<DeviceScript>();
    s->writeStep = 1;
    return s;
  };
  auto write101 = [](ZrURLHandle& handle, bool noException) {
    ZrBuf data(4096, false);
    fill(data, std::string(101, 'b'));
    ZrBufPosition from(data);
    const bool ok = handle.write(from, 101);
    if (noException) {
      EXPECT_FALSE(ok);
    }
  };
  expectFailureInBothModes(oneByte, write101, 2, L"write failed - 100 short writes fake://x");

  auto stuck = [] {
    auto s = std::make_shared<DeviceScript>();
    // A negative result is an error of its own with another message; it is not treated as a short
    // write to be tried again.
    s->writeOverride = -1;
    return s;
  };
  expectFailureInBothModes(stuck, write101, 2, L"Write error fake://x");
}

// Misuse by the caller carries status 1, unlike the status 2 of a device that fails to read or
// write.
TEST(ZrURLHandleTest, WriteAfterOpeningForReadingIsRefused) {
  auto script = [] { return std::make_shared<DeviceScript>(); };
  auto writeAfterRead = [](ZrURLHandle& handle, bool noException) {
    EXPECT_TRUE(handle.open(ZrURLMode::kRead));
    ZrBuf data(64, false);
    fill(data, "abc");
    ZrBufPosition from(data);
    const bool ok = handle.write(from, 3);
    if (noException) {
      EXPECT_FALSE(ok);
    }
  };
  expectFailureInBothModes(script, writeAfterRead, 1, L"Attempting to write a read-only URL fake://x");
}

TEST(ZrURLHandleTest, DeviceFailuresFollowTheHandlesMode) {
  auto script = std::make_shared<DeviceScript>();
  script->throwOnOpen = true;
  auto quiet = makeHandle(script, true);
  EXPECT_FALSE(quiet->open(ZrURLMode::kRead));
  EXPECT_FALSE(quiet->isOpen());
  ZrBuf data(64, false);
  ZrBufPosition from(data);
  // A write opens the handle on its way, so a device that cannot be opened makes the write fail as
  // well.
  EXPECT_FALSE(quiet->write(from, 3));

  // The script can serve a second handle here because a refused open changes nothing in it.
  auto loud = makeHandle(script, false);
  EXPECT_THROW(loud->open(ZrURLMode::kRead), ZrStorageException);

  auto closing = std::make_shared<DeviceScript>();
  closing->throwOnClose = true;
  auto quietClose = makeHandle(closing, true);
  ASSERT_TRUE(quietClose->open(ZrURLMode::kWrite));
  // The refused close is reported, yet the handle counts as closed afterwards.
  EXPECT_FALSE(quietClose->close(false));
  EXPECT_FALSE(quietClose->isOpen());
}

// The handle is in throwing mode, but its destructor has to log a close failure and drop it.
TEST(ZrURLHandleTest, DestroyingAnOpenHandleAbortsAndSwallowsCloseFailures) {
  auto script = std::make_shared<DeviceScript>();
  script->throwOnClose = true;
  zrtest::LogCapture capture(zrGetLogger(L"datastore.url.handle"), ZR_LOG_ERROR);
  {
    auto handle = makeHandle(script, false);
    ASSERT_TRUE(handle->open(ZrURLMode::kWrite));
    EXPECT_TRUE(handle->open(ZrURLMode::kWrite));  // already open: logged, still true
    // A destructor is noexcept unless declared otherwise, so an exception that got out of it would
    // normally end the whole test program.
    EXPECT_NO_THROW(handle.reset());
  }
  // One entry, with the abort flag set: whatever was being written is given up, since nobody
  // called close to complete it.
  EXPECT_EQ(script->closes, std::vector<bool>{true});
  const auto messages = capture.messages();
  auto logged = [&](const std::wstring& text) {
    return std::any_of(messages.begin(), messages.end(), [&](const std::wstring& m) { return m.ends_with(text); });
  };
  EXPECT_TRUE(logged(L"fake://x already opened"));
  EXPECT_TRUE(logged(L"Exception caught during close in ZrURLHandle destructor - ignored"));
}

// Listener with a fixed chunk size in bytes and a progress interval counted in chunks. It keeps
// each report in the order received.
class RecordingListener : public ZrURLCopyListener {
 public:
  RecordingListener(uint32_t chunk, uint32_t interval) : m_chunk(chunk), m_interval(interval) {}
  uint32_t getChunkSize() override { return m_chunk; }
  uint32_t getProgressInterval() override { return m_interval; }
  void progress(int64_t copied, int64_t total) override { reports.emplace_back(copied, total); }
  std::vector<std::pair<int64_t, int64_t>> reports;

 private:
  uint32_t m_chunk;
  uint32_t m_interval;
};

// Three chunks of 4 make a report every 12 bytes: 12, 24 and 36. The tenth chunk and the last 2
// bytes complete no further interval, so no report of 42 comes at the end.
TEST(ZrURLHandleTest, CopyReportsProgressEveryIntervalOfWholeChunks) {
  auto source = std::make_shared<DeviceScript>();
  source->content = std::string(42, 'x');  // ten chunks of 4 and one of 2
  source->readStep = 3;                    // the handle gathers whole chunks
  source->size = 42;
  auto destination = std::make_shared<DeviceScript>();
  destination->writeStep = 3;
  auto from = makeHandle(source, false);
  auto to = makeHandle(destination, false);
  RecordingListener listener(4, 3);

  EXPECT_TRUE(ZrURLHandle::copy(*from, *to, &listener));
  EXPECT_EQ(destination->written, source->content);
  const std::vector<std::pair<int64_t, int64_t>> expected = {{12, 42}, {24, 42}, {36, 42}};
  EXPECT_EQ(listener.reports, expected);
  // A finished copy closes both sides itself, once each and without abort; callers need not close
  // the handles afterwards.
  EXPECT_EQ(destination->closes, std::vector<bool>{false});
  EXPECT_EQ(source->closes, std::vector<bool>{false});
  EXPECT_FALSE(from->isOpen());
  EXPECT_FALSE(to->isOpen());
}

TEST(ZrURLHandleTest, CopyWritesWhatOneReadGaveBeyondManyChunks) {
  // A source that hands over all it has received at once (as a download
  // does) fills far more chunks than the write budget of one write; a file
  // writes one chunk per call.
  auto source = std::make_shared<DeviceScript>();
  source->content = std::string(4 * 150 + 2, 'x');
  // A repeating alphabet replaces the plain fill, so that a lost, repeated or swapped chunk
  // changes the content and not just its length.
  for (size_t i = 0; i < source->content.size(); ++i) source->content[i] = static_cast<char>('a' + i % 26);
  source->givesAllAvailable = true;
  source->size = static_cast<int64_t>(source->content.size());
  zrtest::TempDir dir;
  auto from = makeHandle(source, false);
  // The destination is a real file, reached through the constructor that takes no device.
  ZrURLHandle to(ZrURL(L"file://" + dir.wpath("copy.bin")), 0, -1, false);
  RecordingListener listener(4, 50);

  EXPECT_TRUE(ZrURLHandle::copy(*from, to, &listener));
  EXPECT_EQ(zrtest::readFile(dir.path("copy.bin")), source->content);
  // Progress still counts chunks even though one read delivered everything: 50 chunks of 4 are 200
  // bytes, and the 602 bytes hold 150 whole chunks, hence three reports.
  const std::vector<std::pair<int64_t, int64_t>> expected = {{200, 602}, {400, 602}, {600, 602}};
  EXPECT_EQ(listener.reports, expected);
}

// The destination is still closed without abort, so an empty source gives a completed empty
// result. A null listener is accepted.
TEST(ZrURLHandleTest, CopyOfAnEmptySourceWritesNothingAndSucceeds) {
  auto source = std::make_shared<DeviceScript>();
  auto destination = std::make_shared<DeviceScript>();
  auto from = makeHandle(source, false);
  auto to = makeHandle(destination, false);
  EXPECT_TRUE(ZrURLHandle::copy(*from, *to, nullptr));
  EXPECT_EQ(destination->writeCalls, 0);
  EXPECT_EQ(destination->closes, std::vector<bool>{false});
}

TEST(ZrURLHandleTest, FailedCopyAbortsTheDestination) {
  // The source fails after its first chunk.
  auto source = std::make_shared<DeviceScript>();
  source->content = std::string(20, 's');
  // Chosen to match the listener's chunk of 8: the first chunk arrives whole and the next read
  // fails at position 8.
  source->failReadAfter = 8;
  auto destination = std::make_shared<DeviceScript>();
  {
    auto from = makeHandle(source, true);
    auto to = makeHandle(destination, true);
    RecordingListener listener(8, 1);
    EXPECT_FALSE(ZrURLHandle::copy(*from, *to, &listener));
  }
  EXPECT_EQ(destination->written, std::string(8, 's'));
  // Both handles are destroyed by now, so the single entry shows that the destination was closed
  // once, as aborted, and not again by its destructor.
  EXPECT_EQ(destination->closes, std::vector<bool>{true});

  // The destination cannot be completed: the copy is not a success.
  auto whole = std::make_shared<DeviceScript>();
  whole->content = "abc";
  auto refusing = std::make_shared<DeviceScript>();
  refusing->throwOnClose = true;
  auto from = makeHandle(whole, true);
  auto to = makeHandle(refusing, true);
  // All three bytes can be written, but the result stands or falls with the destination's close.
  EXPECT_FALSE(ZrURLHandle::copy(*from, *to, nullptr));
}

// Five of the chunk's 8 bytes are taken, so a request for 100 gets 3. The next call goes on in new
// room and gets its 2, giving "abcde", "012" and "34" in a row. A caller that needs a full count
// has to call repeatedly.
TEST(ZrURLHandleTest, FillFromUrlHandleStopsAtTheWritableSpan) {
  auto script = std::make_shared<DeviceScript>();
  script->content = "0123456789";
  auto handle = makeHandle(script, false);
  ZrBuf buffer(8, true);
  ZrBufPosition pos(buffer);
  ZrBuf::writeBytes(pos, "abcde", 5);
  EXPECT_EQ(fillFromUrlHandle(pos, *handle, 100), 3);  // the chunk's free room
  EXPECT_EQ(fillFromUrlHandle(pos, *handle, 2), 2);
  EXPECT_EQ(bufferText(buffer), "abcde01234");
}

}  // namespace
}  // namespace zrurlhandle_test
