#include "audit/zrauditdump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>

#include "audit/zrdirauditdump.h"
#include "fs/zrfilestat.h"
#include "object/zrversion.h"
#include "test_support/zrskipasroot.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "text/zrxmltext.h"
#include "util/zrclock.h"
#include "util/zrsystemtext.h"

namespace zrauditdump_test {
namespace {

using zrtest::readFile;
using zrtest::TempDir;
using zrtest::writeFile;

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The status attributes the dump writes for path (stat follows no link here).
std::string statusAttributes(const std::string& path) {
  ZrFileStat st;
  EXPECT_EQ(ZrFileStat::stat(st, zr::fromNarrow(path)), 0) << path;
  return " created=\"" + zr::toNarrow(formatTime(st.getCreationTime(), false, ZrAuditDump::kTimeFormat)) +
         "\" modified=\"" + zr::toNarrow(formatTime(st.getModificationTime(), false, ZrAuditDump::kTimeFormat)) +
         "\" size=\"" + std::to_string(st.getFileSize()) + "\" ino=\"" + std::to_string(st.getFileIndex()) +
         "\" attr=\"" + zr::toNarrow(fileAttributeNames(st.getAttributes())) + "\"";
}

std::string osLine() {
  struct utsname u {};
  EXPECT_EQ(::uname(&u), 0);
  auto attr = [](const char* name, const char* value) {
    return std::string(" ") + name + "=\"" + zr::toNarrow(xmlEscape(zr::fromNarrow(value))) + "\"";
  };
  return "  <os" + attr("sysname", u.sysname) + attr("nodename", u.nodename) + attr("release", u.release) +
         attr("version", u.version) + attr("machine", u.machine) + " />\n";
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// A dump opened on <temp>/out/audit.xml (the folder "out" is created by open).
class ZrAuditDumpTest : public ::testing::Test {
 protected:
  std::string auditPath() const { return m_dir.path("out/audit.xml"); }
  std::string contents() const { return readFile(auditPath()); }
  // The text after the "audit" and "os" lines.
  std::string body() const {
    const std::string text = contents();
    const size_t os = text.find("  <os ");
    return os == std::string::npos ? text : text.substr(text.find('\n', os) + 1);
  }

  TempDir m_dir;
};

TEST_F(ZrAuditDumpTest, WritesSmallTreeAsStreamedDocument) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  const std::string time = zr::toNarrow(formatTime(clock.wallMillis() / 1000, false, ZrAuditDump::kTimeFormat));
  ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)"))) << time;

  const std::string root = m_dir.path("tree");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  writeFile(root + "/sub/f.txt", "hello");

  const std::string head =
      kDeclaration + "<audit version=\"2.0.44.122879.20140122\" time=\"" + time + "\">\n" + osLine();
  const std::string tree = "  <fsroot path=\"" + root + "\"" + statusAttributes(root) + ">\n" + "    <file path=\"" +
                           root + "/sub\"" + statusAttributes(root + "/sub") + " />\n" + "    <file path=\"" + root +
                           "/sub/f.txt\"" + statusAttributes(root + "/sub/f.txt") + " />\n" + "  </fsroot>\n";
  EXPECT_NE(statusAttributes(root).find("size=\""), std::string::npos);
  EXPECT_NE(statusAttributes(root + "/sub/f.txt").find("size=\"5\""), std::string::npos);
  EXPECT_NE(statusAttributes(root + "/sub").find("attr=\"DIRECTORY\""), std::string::npos);
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(m_dir.wpath("out/audit.xml")));
    // Every line is in the file as soon as it is complete.
    EXPECT_EQ(contents(), head);
    ZrDirAuditDump dirDump(dump);
    dirDump.audit(zr::fromNarrow(root));
    EXPECT_EQ(contents(), head + tree);
  }
  // The destructor closes "audit".
  EXPECT_EQ(contents(), head + tree + "</audit>\n");
}

TEST_F(ZrAuditDumpTest, ElementLayoutAndEmptyElements) {
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(m_dir.wpath("out/audit.xml")));
    dump.startElement(L"empty");  // neither attributes nor children
    dump.endElement();
    dump.startElement(L"outer");  // children but no attributes
    dump.startElement(L"inner");
    dump.writeAttribute(L"n", 1);
    dump.startElement(L"leaf");
    dump.writeAttribute(L"k", L"v");
    dump.endElement();
    dump.startElement(L"gone");
    dump.endElement();
    dump.endElement();
    dump.endElement();
  }
  EXPECT_EQ(body(),
            "  <outer>\n"
            "    <inner n=\"1\">\n"
            "      <leaf k=\"v\" />\n"
            "    </inner>\n"
            "  </outer>\n"
            "</audit>\n");
}

TEST_F(ZrAuditDumpTest, AttributeForms) {
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(m_dir.wpath("out/audit.xml")));
    dump.startElement(L"a");
    dump.writeAttribute(L"ws", std::wstring(L"w\u00e9"));
    dump.writeAttribute(L"wc", L"x<y");
    dump.writeAttribute(L"nc", "caf\xc3\xa9");
    dump.writeAttribute(L"null", static_cast<const wchar_t*>(nullptr));
    dump.writeAttribute(L"i32", int32_t{-5});
    dump.writeAttribute(L"u32", std::numeric_limits<uint32_t>::max());
    dump.writeAttribute(L"i64", std::numeric_limits<int64_t>::min());
    dump.writeAttribute(L"u64", std::numeric_limits<uint64_t>::max());
    dump.writeAttribute(L"b", true);
    dump.writeAttribute(L"c", 'A');
    dump.writeAttribute(L"v", ZrVersion(1, 2, 3, 4, 20200102));
    writeAuditAttributeInt64(dump, L"w64", int64_t{1} << 40);
    writePathAttribute(dump, L"path", L"!1_2/a&\"<b>'");
    writeAuditAttributeIfNotDefault(L"", dump, L"skipped", L"");
    writeAuditAttributeIfNotDefault(L"dflt", dump, L"kept", L"other");
    dump.endElement();
    // An attribute with no start tag to go into is dropped.
    dump.writeAttribute(L"stray", 1);
  }
  EXPECT_EQ(body(),
            "  <a ws=\"w\xc3\xa9\" wc=\"x&lt;y\" nc=\"caf\xc3\xa9\" null=\"\" i32=\"-5\" u32=\"4294967295\""
            " i64=\"-9223372036854775808\" u64=\"18446744073709551615\" b=\"1\" c=\"65\" v=\"1.2.3.4.20200102\""
            " w64=\"1099511627776\" path=\"!1_2/a&amp;&quot;&lt;b&gt;&apos;\" kept=\"other\" />\n"
            "</audit>\n");
}

TEST_F(ZrAuditDumpTest, EscapesNamesInPaths) {
  const std::string root = m_dir.path("tree");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  writeFile(root + "/a&<>\"'b", "");
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(m_dir.wpath("out/audit.xml")));
    ZrDirAuditDump(dump).audit(zr::fromNarrow(root));
  }
  const std::string text = body();
  EXPECT_EQ(countOf(text, "<file "), 1u);
  EXPECT_NE(text.find("<file path=\"" + root + "/a&amp;&lt;&gt;&quot;&apos;b\" "), std::string::npos) << text;
}

TEST_F(ZrAuditDumpTest, MissingRootWritesTheStatCode) {
  const std::string root = m_dir.path("missing");
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(m_dir.wpath("out/audit.xml")));
    errno = EACCES;  // an unrelated last error must not be written
    ZrDirAuditDump(dump).audit(zr::fromNarrow(root));
  }
  EXPECT_EQ(body(), "  <fsroot path=\"" + root + "\">\n" + "    <error path=\"" + root +
                        "\" errno=\"2\" err=\"The system cannot find the file specified.\" />\n" +
                        "  </fsroot>\n</audit>\n");
}

TEST_F(ZrAuditDumpTest, ErrorAndEmptyStatusElements) {
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(m_dir.wpath("out/audit.xml")));
    ZrDirAuditDump dirDump(dump);
    errno = ENOENT;
    dirDump.reportError(L"/x", 5);  // the code given, not the thread's last error
    dirDump.visit(L"/y", ZrFileStat());
  }
  EXPECT_EQ(body(),
            "  <error path=\"/x\" errno=\"5\" err=\"Access is denied.\" />\n"
            "  <file path=\"/y\" created=\"\" modified=\"\" size=\"-1\" ino=\"-1\" attr=\"\" />\n"
            "</audit>\n");
}

TEST_F(ZrAuditDumpTest, UnreadableFolderBecomesAnErrorAndTheWalkGoesOn) {
  ZR_SKIP_AS_ROOT("root reads every folder, so none stays unreadable");
  const std::string root = m_dir.path("tree");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/closed").c_str(), 0755), 0);
  writeFile(root + "/closed/hidden", "");
  ASSERT_EQ(::chmod((root + "/closed").c_str(), 0), 0);
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(m_dir.wpath("out/audit.xml")));
    ZrDirAuditDump(dump).audit(zr::fromNarrow(root));
  }
  const std::string text = body();
  EXPECT_EQ(countOf(text, "<file "), 1u) << text;
  EXPECT_NE(text.find("    <error path=\"" + root + "/closed\" errno=\"5\" err=\"Access is denied.\" />\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(countOf(text, "hidden"), 0u);
}

TEST_F(ZrAuditDumpTest, TreeDeeperThanTheLimitGetsOneMaxDepthError) {
  constexpr int kLevels = 103;
  std::string deepest = m_dir.path("tree");
  ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0);
  const std::string root = deepest;
  std::string atLimit;
  for (int i = 1; i <= kLevels; ++i) {
    deepest += "/d";
    ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0);
    if (i == 101) atLimit = deepest;  // the first folder below the limit of 100
  }
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(m_dir.wpath("out/audit.xml")));
    ZrDirAuditDump(dump).audit(zr::fromNarrow(root));
  }
  const std::string text = body();
  EXPECT_EQ(countOf(text, "<file "), 101u);
  EXPECT_EQ(countOf(text, "<error "), 1u);
  EXPECT_NE(text.find("    <error path=\"" + atLimit +
                      "\" err=\"interrupting scan at max depth, possible fs loop\" max_depth=\"100\" />\n"),
            std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 21), "  </fsroot>\n</audit>\n");
}

TEST_F(ZrAuditDumpTest, OpenFailuresWriteNothing) {
  writeFile(m_dir.path("plain"), "data");
  ASSERT_EQ(::mkdir(m_dir.path("folder").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::wstring path;
  } cases[] = {
      {"parent cannot be created", m_dir.wpath("plain/sub/audit.xml")},
      {"target is a folder", m_dir.wpath("folder")},
      {"no folder part", L"zr-audit-no-folder.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZrAuditDump dump;
    EXPECT_FALSE(dump.open(c.path));
    EXPECT_FALSE(dump.isOpen());
    // A dump that is not open takes every call and writes nothing.
    dump.startElement(L"e");
    dump.writeAttribute(L"a", 1);
    dump.endElement();
    ZrDirAuditDump(dump).audit(m_dir.wpath());
  }
  EXPECT_EQ(readFile(m_dir.path("plain")), "data");
  EXPECT_EQ(m_dir.names(), (std::vector<std::string>{"folder", "plain"}));
  EXPECT_TRUE(std::filesystem::is_empty(m_dir.path("folder")));
  EXPECT_FALSE(zrtest::exists("zr-audit-no-folder.xml"));
}

}  // namespace
}  // namespace zrauditdump_test
