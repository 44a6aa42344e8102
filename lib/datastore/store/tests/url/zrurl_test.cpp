/*
 * Checks the path from URL text to device: the text is split into protocol, host and path, refused
 * when it does not parse, shown in a form fit for logs, and matched to a device by its protocol.
 * Most tests are tables of input and expected result, looped over with non-fatal checks, so one
 * bad row does not hide the rows after it. A storage key takes a second way in, through the
 * constructor that accepts a ZrPath, and must end as a file URL that obeys the same rules. Parse
 * failures and unknown schemes both surface as ZrStorageException with status 1.
 */
#include "url/zrurl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "storage/zrstorageexception.h"
#include "text/zrunicode.h"
#include "url/zrfileurldevice.h"
#include "url/zrhttpurldevice.h"
#include "url/zrurldevice.h"
#include "util/zrpath.h"

namespace zrurl_test {
namespace {

// One row of the splitting table. All four members have the same type, so a row with its parts in
// the wrong order still compiles.
struct ParseCase {
  std::wstring text;
  std::wstring protocol;
  std::wstring host;
  std::wstring path;
};

TEST(ZrURLTest, SplitsProtocolHostAndPath) {
  const std::vector<ParseCase> cases = {
      {L"http://h:8080/a/b", L"http", L"h:8080", L"/a/b"},
      {L"https://h/a?q=1", L"https", L"h", L"/a?q=1"},
      {L"file:///x/y", L"file", L"", L"/x/y"},
      {L"file:///C:/d/f.txt", L"file", L"", L"C:/d/f.txt"},  // a drive after the slash
      {L"file://C:\\d\\f.txt", L"file", L"", L"C:\\d\\f.txt"},
      {L"file://\\\\srv\\x", L"file", L"", L"\\srv\\x"},  // a leading backslash goes
      {L"http://h", L"http", L"", L"h"},                  // no '/' after "://": all path
      {L"ftp://h/x", L"ftp", L"h", L"/x"},
      {L"x://", L"x", L"", L""},
  };
  for (const auto& c : cases) {
    const ZrURL url(c.text);
    EXPECT_TRUE(url.isParsed());
    EXPECT_EQ(url.getURL(), c.text);
    EXPECT_EQ(url.getProtocol(), c.protocol) << c.text;
    EXPECT_EQ(url.getHost(), c.host) << c.text;
    EXPECT_EQ(url.getPath(), c.path) << c.text;
  }
}

TEST(ZrURLTest, TheLoggableFormLeavesOutUserInformationQueryAndFragment) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"http://user:secret@h:8080/a/b?token=abc#part", L"http://h:8080/a/b"},
      {L"https://user@h/a", L"https://h/a"},
      {L"https://a@b:c@h/x@y", L"https://h/x@y"},  // the last '@' before the path ends the user part
      {L"http://u:p@h?token=abc", L"http://h"},
      {L"http://h/a#frag", L"http://h/a"},
      {L"http://h:80/a/b", L"http://h:80/a/b"},
      {L"file:///home/a@b/f.txt", L"file:///home/a@b/f.txt"},
      // A "://" inside the query does not make what comes before it a protocol.
      {L"h/x?token=abc&next=a://u@b", L"h/x"},
      // A text that begins with "//" names an authority there too.
      {L"//u@a/b://v@h/x", L"//a/b://h/x"},
  };
  for (const auto& [text, loggable] : cases) {
    const ZrURL url(text);
    EXPECT_EQ(url.getLoggableURL(), loggable) << zr::toNarrow(text);
    EXPECT_EQ(url.getURL(), text);  // the URL itself is untouched
    // Streaming must give the loggable form as well, so that code which writes a URL straight into
    // a message does not print its user part or token.
    std::wostringstream streamed;
    streamed << url;
    EXPECT_EQ(streamed.str(), loggable);
  }
}

TEST(ZrURLTest, BadTextsThrowStatusOneWithTheirReason) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"", L"Empty URL"},
      {L"abc", L"Protocol doesn't exist for abc"},
      {L"C:\\x", L"Punctuation missing for C:\\x"},
      {L"http:/h/x", L"Punctuation missing for http:/h/x"},
      {L"http:", L"Punctuation missing for http:"},
      // The URL named is the loggable form.
      {L"http:/h/x?token=abc&next=https://u:p@o/", L"Punctuation missing for http:/h/x"},
      {L"//user:pw@host/path?q=1", L"Punctuation missing for //host/path"},
      {L"user@host/path#t", L"Protocol doesn't exist for host/path"},
  };
  for (const auto& [text, message] : cases) {
    try {
      ZrURL url(text);
      ADD_FAILURE() << "no throw for " << zr::toNarrow(text);
    } catch (const ZrStorageException& e) {
      EXPECT_EQ(e.getStatus(), 1);
      EXPECT_EQ(e.message(), message);
      // The catch would accept a derived class too; the type name pins the exact one.
      EXPECT_EQ(e.typeName(), L"ZrStorageException");
    }
  }
}

TEST(ZrURLTest, StorageKeyBecomesALocalFileURL) {
  const ZrURL absolute(ZrPath(L"/data/zr/1/5_7.a"));
  EXPECT_EQ(absolute.getURL(), L"file:///data/zr/1/5_7.a");
  EXPECT_EQ(absolute.getPath(), L"/data/zr/1/5_7.a");

  // A relative key is completed with the process's working directory, so the expected path has to
  // be built at run time.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::wstring dir = zr::fromNarrow(cwd);
  const ZrURL relative(ZrPath(L"cache/f.1"));
  // When the working directory is the root, its own slash is dropped; otherwise the expected path
  // would begin with two.
  EXPECT_EQ(relative.getPath(), (dir == L"/" ? L"" : dir) + L"/cache/f.1");

  try {
    // Braces are needed here: with round ones the line would declare a function and construct
    // nothing.
    ZrURL empty{ZrPath()};
    ADD_FAILURE() << "an empty key gave a URL";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.message(), L"Empty URL");
  }
}

TEST(ZrURLDeviceTest, CreatePicksTheDeviceByExactProtocol) {
  // The owner returned by create is a temporary that lives until the whole check is done, so the
  // raw pointer is still valid when it is compared.
  EXPECT_NE(dynamic_cast<ZrFileURLDevice*>(ZrURLDevice::create(ZrURL(L"file:///x/y"), 0, -1).get()), nullptr);
  EXPECT_NE(dynamic_cast<ZrHttpURLDevice*>(ZrURLDevice::create(ZrURL(L"http://h/x"), 0, -1).get()), nullptr);
  EXPECT_NE(dynamic_cast<ZrHttpURLDevice*>(ZrURLDevice::create(ZrURL(L"https://h/x"), 0, -1).get()), nullptr);

  // The match is on the whole protocol and minds case, so "FILE" and "file+x" are refused although
  // "file" is known. The loop variable is a wstring, which turns each literal into a string that
  // can be joined to the expected message.
  for (const std::wstring text : {L"ftp://h/x", L"FILE:///x/y", L"Http://h/x", L"gopher://h/x", L"file+x:///y"}) {
    try {
      ZrURLDevice::create(ZrURL(text), 0, -1);
      ADD_FAILURE() << "device made for " << zr::toNarrow(text);
    } catch (const ZrStorageException& e) {
      EXPECT_EQ(e.getStatus(), 1);
      EXPECT_EQ(e.message(), L"Unknown URL scheme " + text);
    }
  }
}

}  // namespace
}  // namespace zrurl_test
