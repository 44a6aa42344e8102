// The handshake and redirect records: round trips through packed records,
// which optional fields a default leaves out, the failures of required
// fields, redirect equality and the secret-free text forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeindex>
#include <vector>

#include "handshake/zrauthenticationrequest.h"
#include "handshake/zrauthresponse.h"
#include "handshake/zrcapability.h"
#include "handshake/zrcreatechanstate.h"
#include "handshake/zrhellorequest.h"
#include "handshake/zrhelloresponse.h"
#include "handshake/zrredirectinfo.h"
#include "handshake/zrredirectionendpoint.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "object/zrversion.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "test_support/zrdynamictype.h"
#include "test_support/zrrecordwire.h"

namespace zrhandshakerecords_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// The three secrets have different lengths (8, 4 and 10 bytes), so a value loaded into the wrong
// field shows up. The digest has a zero byte in the middle, so code that treated it as a C string
// would cut it to 3 bytes.
const Bytes kSalt = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x17, 0x28};
const Bytes kNonce = {0x5E, 0xC7, 0xE1, 0x99};
const Bytes kDigest = {0xD1, 0x6E, 0x57, 0x00, 0x42, 0x9A, 0xBC, 0xDE, 0xF0, 0x13};

// Host info is left unset on purpose: a capability writes host_info only once it has one, so
// callers that want the field set it themselves. The hello response also replaces the OPTIONAL
// status with OK.
ZrCapability agent() {
  ZrCapability capability(ZrCapability::kAgentKey, L"Nimbulark Desktop", ZrVersion(2, 0, 44, 122879, 20140122));
  capability.setUpdateStatus(ZrCapability::OPTIONAL);
  return capability;
}

std::unique_ptr<ZrObject> filledHelloRequest() {
  auto hello = std::make_unique<ZrHelloRequest>();
  hello->setUsername(L"ann@example.com");
  hello->setDomain(L"zr");
  ZrCapability capability = agent();
  capability.setHostInfo(L"Debian 12 x86_64");
  hello->setAgentInfo(capability);
  return hello;
}

// Returns the concrete type, unlike the other builders, because the tests copy the object by value
// and call its own setters. Where a table needs a ZrObject pointer, a lambda converts it.
std::unique_ptr<ZrHelloResponse> filledHelloResponse() {
  auto hello = std::make_unique<ZrHelloResponse>();
  hello->setHeartbeatInterval(60);
  hello->setHashAlgorithm(ZrHelloResponse::kHashSha1);
  hello->setSalt(kSalt);
  hello->setNonce(kNonce);
  ZrCapability verdict = agent();
  verdict.setUpdateStatus(ZrCapability::OK);
  hello->setAgentInfo(verdict);
  hello->setResult(ZrHelloResponse::kResultRedirect);
  // The port is the largest 16-bit value, so reading it back through a signed 16-bit type would
  // change it. An end point that differs from the default is also what makes the
  // redirectionEndPoint field appear at all.
  hello->setRedirectionEndPoint(ZrRedirectionEndPoint(L"pod7.example", 65535, -1, true));
  return hello;
}

std::unique_ptr<ZrObject> filledAuthResponse() {
  auto auth = std::make_unique<ZrAuthResponse>();
  auth->setAuthenticationResult(0);
  auth->setUserId(4711);
  auth->setDisplayName(L"Ann \u00c5berg");
  // Must differ from the default of -1, or the optional field would not be written and the filled
  // case would lose its fourth name.
  auth->setMetadataGeneration(7);
  return auth;
}

std::unique_ptr<ZrObject> filledAuthRequest() {
  auto auth = std::make_unique<ZrAuthenticationRequest>();
  auth->setHash(kDigest);
  return auth;
}

// Gives the names in the order the record holds them. The expected lists are compared as they
// stand, without sorting, so they must follow that order too.
Names fieldNames(const ZrRecord& record) {
  Names names;
  for (uint32_t i = 0; i < record.usedFieldCount(); ++i) names.emplace_back(record.fieldAt(i).getName());
  return names;
}

using zrtest::onTheWire;

Bytes packedBytes(ZrObject& object) {
  ZrRecord record;
  object.save(record);
  // The buffer is read only after packing. The local shared pointer keeps it alive while the bytes
  // are copied into the result, which then no longer depends on the record.
  record.pack();
  const std::shared_ptr<ZrContigBuf> buffer = record.buffer();
  return Bytes(buffer->data(), buffer->data() + buffer->size());
}

// A copy of the record's fields except one (sub-records copied whole).
ZrRecord without(const ZrRecord& source, const char* skipped) {
  ZrRecord copy;
  // The type path is carried over so that the copy still names the same object type; only the
  // field is missing.
  copy.setObjectTypePath(source.getObjectTypePath(), false);
  for (uint32_t i = 0; i < source.usedFieldCount(); ++i) {
    const ZrRecordField field = source.fieldAt(i);
    // A name the source does not have skips nothing and gives a complete copy. A misspelled field
    // in a test therefore ends in a load that succeeds instead of the expected failure.
    if (std::string(field.getName()) == skipped) continue;
    ZrRecordField target = copy.getField(field.getName());
    // Nested records go through getRecord and setRecord, everything else through a plain value.
    if (field.getType() == ZrValue::kRecord) {
      ZrRecord nested(ZrRecord::kUnbound);
      EXPECT_TRUE(field.getRecord(nested));
      target.setRecord(nested, ZrRecordAccess::kKeepFlags);
    } else {
      ZrValue value;
      EXPECT_TRUE(field.getValue(value));
      target.setValue(value, ZrRecordAccess::kKeepFlags);
    }
  }
  return copy;
}

// The message of the record exception that loading the record raises, or
// "loaded" when it loads.
std::wstring loadFailure(ZrObject& object, const ZrRecord& record) {
  // Only record exceptions become text; another exception type escapes and fails the test. After a
  // failure the object may already hold some of the new values, since nothing here restores the
  // old ones.
  try {
    object.load(record);
  } catch (const ZrRecordException& e) {
    return e.message();
  }
  return L"loaded";
}

class HandshakeRecordsTest : public ::testing::Test {
 protected:
  // Building objects by type name or from a record relies on this registration. It runs before
  // each test, so in one process it is called several times and has to tolerate that.
  void SetUp() override { zrRegisterProtocolObjectTypes(); }
};

TEST_F(HandshakeRecordsTest, EveryRecordSurvivesTheWireAndDefaultsStayOff) {
  struct Case {
    // Serves both as the type path expected in the record and as the name the manager creates the
    // default object from.
    const wchar_t* type;
    std::function<std::unique_ptr<ZrObject>()> filled;
    Names filledFields;
    Names defaultFields;  // what a default-constructed object writes
  };
  // The two lists differ exactly by the optional fields: redirectionEndPoint, host_info and
  // metdataGeneration are dropped from a default object. ZrRedirectInfo and ZrRedirectionEndPoint
  // have the same four fields, but the first drops all of them by default and the second always
  // writes them.
  const Case cases[] = {
      {L"ZrHelloRequest", filledHelloRequest, {"agentInfo", "domain", "username"}, {"agentInfo", "domain", "username"}},
      {L"ZrHelloResponse",
       [] { return std::unique_ptr<ZrObject>(filledHelloResponse()); },
       {"agentInfo", "hashAlgorithm", "heartbeatInterval", "nonce", "redirectionEndPoint", "result", "salt"},
       {"agentInfo", "hashAlgorithm", "heartbeatInterval", "nonce", "result", "salt"}},
      {L"ZrCapability",
       [] {
         auto capability = std::make_unique<ZrCapability>(agent());
         capability->setHostInfo(L"host");
         return capability;
       },
       {"host_info", "key", "name", "update_status", "version"},
       {"key", "name", "update_status", "version"}},
      {L"ZrRedirectionEndPoint",
       [] { return std::make_unique<ZrRedirectionEndPoint>(L"pod7.example", 65535, -1, true); },
       {"host", "port", "ssl", "ttl"},
       {"host", "port", "ssl", "ttl"}},
      {L"ZrAuthenticationRequest", filledAuthRequest, {"hash"}, {"hash"}},
      {L"ZrAuthResponse",
       filledAuthResponse,
       {"authenticationResult", "displayName", "metdataGeneration", "userId"},
       {"authenticationResult", "displayName", "userId"}},
      {L"ZrCreateChanState",
       [] { return std::make_unique<ZrCreateChanState>(-3, L"ZrFileChannel"); },
       {"channelID", "objectType"},
       {"channelID", "objectType"}},
      {L"ZrRedirectInfo",
       [] { return std::make_unique<ZrRedirectInfo>(L"pod7.example", 65535, 1700000000, true); },
       {"host", "port", "ssl", "ttl"},
       {}},
  };
  ZrObjectManager& manager = ZrObjectManager::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.type));
    const std::unique_ptr<ZrObject> original = c.filled();
    const ZrRecord wire = onTheWire(*original);
    EXPECT_EQ(wire.getObjectTypePath(), c.type);
    EXPECT_EQ(fieldNames(wire), c.filledFields);

    // The receiver builds the object by its type and gets every value back:
    // saving it again gives the same bytes.
    const std::unique_ptr<ZrObject> received = manager.createFromRecord(wire);
    // Stops this test on null, because the next checks dereference the object.
    ASSERT_TRUE(received);
    EXPECT_EQ(std::type_index(zrtest::dynamicType(received)), std::type_index(zrtest::dynamicType(original)));
    // Comparing packed bytes needs no equality operator on the record classes. A field that load
    // ignored would keep its default in the received object, and the second save would then give
    // different bytes.
    EXPECT_EQ(packedBytes(*received), packedBytes(*original));

    // A default object: optional fields left out, and it loads back.
    const std::unique_ptr<ZrObject> empty = manager.createByName(c.type);
    ASSERT_TRUE(empty);
    const ZrRecord emptyWire = onTheWire(*empty);
    EXPECT_EQ(fieldNames(emptyWire), c.defaultFields);
    // Loads into a second, fresh object and checks only that no exception is raised. For
    // ZrRedirectInfo this means that a record with no fields at all is accepted.
    EXPECT_EQ(loadFailure(*manager.createByName(c.type), emptyWire), L"loaded");
  }
}

TEST_F(HandshakeRecordsTest, ValuesComeBackExactly) {
  ZrHelloResponse hello;
  hello.load(onTheWire(*filledHelloResponse()));
  EXPECT_EQ(hello.getHeartbeatInterval(), 60);
  EXPECT_EQ(hello.getHashAlgorithm(), ZrHelloResponse::kHashSha1);
  EXPECT_EQ(hello.getSalt(), kSalt);
  EXPECT_EQ(hello.getNonce(), kNonce);
  // The builder sets kResultRedirect, while the literal here pins its number: renumbering the
  // constant would still survive a round trip but would fail this line. The key text below pins
  // kAgentKey in the same way.
  EXPECT_EQ(hello.getResult(), 13);
  EXPECT_EQ(hello.getAgentInfo().getKey(), L"pellucrow.agent");
  EXPECT_EQ(hello.getAgentInfo().getUpdateStatus(), ZrCapability::OK);
  // The five version parts come back joined by dots, in constructor order. The fourth, 122879,
  // does not fit in 16 bits, so a narrower field would change it.
  EXPECT_EQ(hello.getAgentInfo().getVersion().toString(), L"2.0.44.122879.20140122");
  EXPECT_EQ(hello.getRedirectionEndPoint(), ZrRedirectionEndPoint(L"pod7.example", 65535, -1, true));

  ZrAuthResponse auth;
  auth.load(onTheWire(*filledAuthResponse()));
  EXPECT_EQ(auth.getUserId(), 4711);
  EXPECT_EQ(auth.getDisplayName(), L"Ann \u00c5berg");
  EXPECT_EQ(auth.getMetadataGeneration(), 7);
}

TEST_F(HandshakeRecordsTest, MissingOptionalFieldsLoadTheirDefaults) {
  // Objects that hold other values first, so a default must be set, not kept.
  ZrHelloResponse hello = *filledHelloResponse();
  ZrHelloResponse withoutRedirect = *filledHelloResponse();
  // A default end point is what makes save leave the field out.
  withoutRedirect.setRedirectionEndPoint(ZrRedirectionEndPoint());
  const ZrRecord noEndPoint = onTheWire(withoutRedirect);
  // Guards the premise: if the field were still written, the load below would read a default from
  // the record and say nothing about a missing field.
  ASSERT_FALSE(noEndPoint.lookupField("redirectionEndPoint").isValid());
  hello.load(noEndPoint);
  EXPECT_EQ(hello.getRedirectionEndPoint(), ZrRedirectionEndPoint());
  EXPECT_EQ(hello.getRedirectionEndPoint().m_port, 0);

  // An end point that cannot be loaded (not a record, or lacking a field) gives the default too.
  ZrRecord notARecord = onTheWire(*filledHelloResponse());
  // Puts text where a nested record belongs. Unlike a mistyped required field, this raises no
  // exception.
  notARecord.getField("redirectionEndPoint").setValue(ZrValue(L"pod7.example"), ZrRecordAccess::kKeepFlags);
  // Filled again because the previous load cleared the end point. Without this the default would
  // already be there and the check would pass even if load did nothing.
  hello = *filledHelloResponse();
  hello.load(notARecord);
  EXPECT_EQ(hello.getRedirectionEndPoint(), ZrRedirectionEndPoint());

  ZrRedirectionEndPoint partial(L"pod7.example", 443, 0, false);
  // Loaded on its own, an end point lacking a field is refused with an exception. Nested in a
  // hello response, the same failure is absorbed and the whole end point becomes the default, so
  // the host that was present is dropped too.
  ZrRecord noPort = without(onTheWire(partial), "port");
  ZrRecord withPartial = onTheWire(*filledHelloResponse());
  withPartial.getField("redirectionEndPoint").setRecord(noPort, ZrRecordAccess::kKeepFlags);
  hello = *filledHelloResponse();
  hello.load(withPartial);
  EXPECT_EQ(hello.getRedirectionEndPoint(), ZrRedirectionEndPoint());

  ZrAuthResponse auth;
  auth.setMetadataGeneration(9);
  // The name must be the one used in the record, metdataGeneration, which is not spelled like the
  // setter. The expected -1 differs both from the 9 held before and from the 7 in the builder.
  auth.load(without(onTheWire(*filledAuthResponse()), "metdataGeneration"));
  EXPECT_EQ(auth.getMetadataGeneration(), -1);

  ZrRedirectInfo info(L"old.example", 80, 5, true);
  // All four fields are missing here, and each held value must give way to its default.
  info.load(ZrRecord());
  EXPECT_EQ(info, ZrRedirectInfo());
}

TEST_F(HandshakeRecordsTest, AFieldTheRecordHasIsRewrittenEvenWithTheDefault) {
  // Saving defaults over a stored redirect must not leave the old values behind.
  ZrRedirectInfo stored(L"pod7.example", 443, 1700000000, true);
  ZrRecord record;
  stored.save(record);
  stored.reset();
  // In a new record this save would write nothing, as the object now holds only defaults. Here the
  // four fields exist from the first save, so they are overwritten; skipping them would bring
  // pod7.example back on load.
  stored.save(record);
  EXPECT_EQ(fieldNames(record), (Names{"host", "port", "ssl", "ttl"}));
  ZrRedirectInfo loaded(L"x", 1, 1, true);
  loaded.load(record);
  EXPECT_EQ(loaded, ZrRedirectInfo());

  ZrAuthResponse auth;
  auth.setMetadataGeneration(7);
  ZrRecord authRecord;
  auth.save(authRecord);
  // The same rule for a single optional field: -1 is normally left out, but here it has to replace
  // the stored 7.
  auth.setMetadataGeneration(-1);
  auth.save(authRecord);
  ZrAuthResponse reloaded;
  // Starts at 3 so that each outcome can be told apart: 3 means load left the member alone, 7
  // means the old value stayed in the record, -1 is right.
  reloaded.setMetadataGeneration(3);
  reloaded.load(authRecord);
  EXPECT_EQ(reloaded.getMetadataGeneration(), -1);
}

TEST_F(HandshakeRecordsTest, RequiredFieldsRefuseMissingOrMistypedValues) {
  const auto helloRequest = [] { return onTheWire(*filledHelloRequest()); };
  const auto helloResponse = [] { return onTheWire(*filledHelloResponse()); };
  const auto authRequest = [] { return onTheWire(*filledAuthRequest()); };
  const auto mistyped = [](ZrRecord record, const char* name, const ZrValue& value) {
    // The name must be a field the record already has. getField also creates fields, so a
    // misspelled name would add a new one and leave the real value in place.
    record.getField(name).setValue(value, ZrRecordAccess::kKeepFlags);
    return record;
  };
  // A capability without its version, nested where a hello request expects it.
  const auto agentWithout = [&](const char* name) {
    ZrCapability capability = agent();
    // The field is removed from the capability, and the broken capability then replaces the good
    // one in an otherwise complete hello request.
    ZrRecord broken = without(onTheWire(capability), name);
    ZrRecord record = helloRequest();
    record.getField("agentInfo").setRecord(broken, ZrRecordAccess::kKeepFlags);
    return record;
  };
  ZrRedirectionEndPoint endPoint(L"pod7.example", 443, -1, true);

  struct Case {
    const char* what;
    std::function<std::unique_ptr<ZrObject>()> make;
    ZrRecord record;
    // Status 2 stands for a field that is missing, status 1 for one that is present but cannot be
    // read as the expected type. A nested failure is reported for the outer field: a capability
    // without its version gives agentInfo with status 1, not version with status 2. The type must
    // match exactly, so a port of 443 stored as a signed integer is refused although the number
    // would fit.
    std::wstring failure;
  };
  const Case cases[] = {
      {"hello request without agentInfo", [] { return std::make_unique<ZrHelloRequest>(); },
       without(helloRequest(), "agentInfo"), L"exchange of agentInfo failed with status 2"},
      {"agentInfo that is not a record", [] { return std::make_unique<ZrHelloRequest>(); },
       mistyped(helloRequest(), "agentInfo", ZrValue(int32_t(1))), L"exchange of agentInfo failed with status 1"},
      {"agentInfo without a version", [] { return std::make_unique<ZrHelloRequest>(); }, agentWithout("version"),
       L"exchange of agentInfo failed with status 1"},
      {"hello request without username", [] { return std::make_unique<ZrHelloRequest>(); },
       without(helloRequest(), "username"), L"exchange of username failed with status 2"},
      {"hello response without nonce", [] { return std::make_unique<ZrHelloResponse>(); },
       without(helloResponse(), "nonce"), L"exchange of nonce failed with status 2"},
      {"salt as text", [] { return std::make_unique<ZrHelloResponse>(); },
       mistyped(helloResponse(), "salt", ZrValue(L"salt")), L"exchange of salt failed with status 1"},
      {"result as text", [] { return std::make_unique<ZrHelloResponse>(); },
       mistyped(helloResponse(), "result", ZrValue(L"13")), L"exchange of result failed with status 1"},
      {"auth request without hash", [] { return std::make_unique<ZrAuthenticationRequest>(); },
       without(authRequest(), "hash"), L"exchange of hash failed with status 2"},
      {"port as text", [] { return std::make_unique<ZrRedirectionEndPoint>(); },
       mistyped(onTheWire(endPoint), "port", ZrValue(L"443")), L"exchange of port failed with status 1"},
      {"port signed", [] { return std::make_unique<ZrRedirectionEndPoint>(); },
       mistyped(onTheWire(endPoint), "port", ZrValue(int32_t(443))), L"exchange of port failed with status 1"},
      {"end point without ttl", [] { return std::make_unique<ZrRedirectionEndPoint>(); },
       without(onTheWire(endPoint), "ttl"), L"exchange of ttl failed with status 2"},
      {"auth response without userId", [] { return std::make_unique<ZrAuthResponse>(); },
       without(onTheWire(*filledAuthResponse()), "userId"), L"exchange of userId failed with status 2"},
      {"create channel without objectType", [] { return std::make_unique<ZrCreateChanState>(); },
       [] {
         // The lambda is called on the spot, so the table holds the finished record and not a
         // function.
         ZrCreateChanState state(2, L"ZrFileChannel");
         return without(onTheWire(state), "objectType");
       }(),
       L"exchange of objectType failed with status 2"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<ZrObject> object = c.make();
    const std::wstring failure = loadFailure(*object, c.record);
    EXPECT_EQ(failure, c.failure);
    // Counts each load that raised a record exception, whatever its message says.
    if (failure != L"loaded") ++refused;
  }
  EXPECT_EQ(refused, static_cast<int>(std::size(cases)));

  // A port that is refused reads 0 before the exception; a good one loads.
  ZrRedirectionEndPoint target(L"keep", 99, 1, true);
  EXPECT_NE(loadFailure(target, mistyped(onTheWire(endPoint), "port", ZrValue(L"443"))), L"loaded");
  EXPECT_EQ(target.m_port, 0);
  EXPECT_EQ(loadFailure(target, onTheWire(endPoint)), L"loaded");
  EXPECT_EQ(target, endPoint);
}

TEST_F(HandshakeRecordsTest, RedirectEqualityResetAndConversion) {
  const ZrRedirectInfo base(L"pod7.example", 443, 60, true);
  // Each entry differs from the base in exactly one member, so an equality that forgot host, port,
  // ttl or ssl would fail on one of them.
  const ZrRedirectInfo differing[] = {
      {L"pod8.example", 443, 60, true},
      {L"pod7.example", 444, 60, true},
      {L"pod7.example", 443, 61, true},
      {L"pod7.example", 443, 60, false},
  };
  for (const ZrRedirectInfo& other : differing) {
    EXPECT_FALSE(base == other) << other.m_host << L":" << other.m_port;
    // The comparison across the two types is separate from the one above and has to notice the
    // same four differences.
    EXPECT_FALSE(base == other.toEndPoint());
  }
  EXPECT_EQ(base, ZrRedirectInfo(base));

  // The same four members either way, and comparable across.
  const ZrRedirectionEndPoint endPoint = base.toEndPoint();
  EXPECT_EQ(endPoint, ZrRedirectionEndPoint(L"pod7.example", 443, 60, true));
  EXPECT_TRUE(base == endPoint);
  EXPECT_TRUE(endPoint == base);
  // The converting constructor undoes toEndPoint, so going there and back gives the starting
  // value.
  EXPECT_EQ(ZrRedirectInfo(endPoint), base);

  ZrRedirectInfo info = base;
  info.reset();
  EXPECT_EQ(info, ZrRedirectInfo());
  // The members are also checked one by one, because equality with a default object does not tell
  // what the defaults are.
  EXPECT_TRUE(info.m_host.empty());
  EXPECT_EQ(info.m_port, 0);
  EXPECT_EQ(info.m_ttl, 0);
  EXPECT_FALSE(info.m_ssl);
  ZrRedirectionEndPoint cleared = endPoint;
  cleared.reset();
  EXPECT_EQ(cleared, ZrRedirectionEndPoint());
  EXPECT_TRUE(info == cleared);
}

TEST_F(HandshakeRecordsTest, TextFormsNeverShowTheLoginChallenge) {
  // How each secret would read in a dump if it were shown.
  const auto renderings = [](const Bytes& bytes) {
    // Prints the secret as an ordinary value with no field name attached, through the text and XML
    // printers, to learn how its bytes would look.
    const ZrValue value(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::wostringstream text;
    value.print(text);
    std::wostringstream xml;
    value.printXml(xml, 0);
    std::wstring xmlText = xml.str();
    // Keep the content between <value ...> and </value>.
    xmlText = xmlText.substr(xmlText.find(L'>') + 1);
    xmlText = xmlText.substr(0, xmlText.find(L'<'));
    while (!xmlText.empty() && xmlText.back() == L'\n') xmlText.pop_back();
    // Keeps the text from the byte count on, without the last two characters. If the printed form
    // no longer had "cb=", find would give npos and substr would throw, so a changed format stops
    // the test instead of searching for the wrong text.
    const std::wstring inner = text.str().substr(text.str().find(L"cb="));
    // Element 0 is the text form and element 1 the XML form; the control check below relies on
    // this order.
    return std::vector<std::wstring>{inner.substr(0, inner.size() - 2), xmlText};
  };
  struct Case {
    const char* what;
    std::unique_ptr<ZrObject> object;
    std::vector<Bytes> secrets;
  };
  Case cases[] = {
      {"hello response", filledHelloResponse(), {kSalt, kNonce}},
      {"auth request", filledAuthRequest(), {kDigest}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::wostringstream text;
    text << *c.object;
    std::wostringstream xml;
    ZrRecord record;
    // The XML dump is made from a saved record, the text dump from the object itself, so both ways
    // of printing are covered.
    c.object->save(record);
    record.printXml(xml, 0);
    for (const std::wstring& dump : {text.str(), xml.str()}) {
      // The marker must be present, so a dump that came out empty or dropped the secret fields
      // altogether does not pass.
      EXPECT_NE(dump.find(L"not shown"), std::wstring::npos) << dump;
      for (const Bytes& secret : c.secrets) {
        // Both renderings are looked for in both dumps. For the hello response that makes 2 dumps
        // x 2 secrets x 2 renderings = 8 searches.
        for (const std::wstring& shown : renderings(secret)) {
          // An empty string is found at position 0 of every dump, so the next check would fail and
          // wrongly point to a shown secret.
          ASSERT_FALSE(shown.empty());
          EXPECT_EQ(dump.find(shown), std::wstring::npos) << shown << L" in " << dump;
        }
      }
    }
  }
  // The same bytes under a name that is not secret are shown, so the checks
  // above look for the right text.
  ZrRecord control;
  // The nonce bytes again, now in a field called blob. Had renderings cut out the wrong span, the
  // searches above would find nothing and pass; here the same text has to be found.
  control.getField("blob").setValue(ZrValue(kNonce.data(), static_cast<uint32_t>(kNonce.size())),
                                    ZrRecordAccess::kKeepFlags);
  std::wostringstream controlText;
  control.print(controlText);
  std::wostringstream controlXml;
  control.printXml(controlXml, 0);
  const std::vector<std::wstring> nonceShown = renderings(kNonce);
  EXPECT_NE(controlText.str().find(nonceShown[0]), std::wstring::npos) << controlText.str();
  EXPECT_NE(controlXml.str().find(nonceShown[1]), std::wstring::npos) << controlXml.str();

  // The rest of the record is still shown.
  std::wostringstream text;
  // The host belongs to the nested end point, so this also shows that the text form goes down into
  // sub-records.
  text << *filledHelloResponse();
  EXPECT_NE(text.str().find(L"pod7.example"), std::wstring::npos);
}

}  // namespace
}  // namespace zrhandshakerecords_test
