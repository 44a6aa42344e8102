/*
 * Checks configuration validators twice: alone, on elements parsed from short XML texts, and in
 * place, when the configuration manager loads a file for a live event loop or thread pool. A
 * validator returns normally to accept and throws to refuse, so the tests sort results by
 * exception type and message. The loading tests share the one manager instance and show that a
 * refusal comes before the event loop is configured.
 */
#include "validation/zrvalidation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrconfigmanager.h"
#include "config/zrconfigtestutil.h"
#include "config/zrinvalidconfigexception.h"
#include "config/zrxmlfileparser.h"
#include "event/zreventloop.h"
#include "log/zrlog.h"
#include "record/zrvalue.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"

namespace zrvalidation_test {
namespace {

using Factory = std::function<std::unique_ptr<ZrValidator>()>;

// What a validator did with an element.
enum class Outcome {
  kPass,
  kInvalidConfig,  // ZrInvalidConfigException with the given message
  kElementError,   // ZrConfigElementException whose message contains the given text
};

// Uses the short constructor, which takes no attribute name or type: the rows below show that it
// reads num_threads as a required integer. With the limit 0 and a strict comparison, 1 is the
// smallest count accepted.
Factory threadCount(const wchar_t* context) {
  // Only the pointer is captured, so the context must outlive the factory; the callers here pass
  // string literals.
  return [context] {
    return std::make_unique<ZrAttrValueValidator>(context, ZrValue(int32_t(0)), ZrAttrValueValidator::kMustBeGreater);
  };
}

// The inner factory runs anew for each selector made, so no two selectors share an inner
// validator.
Factory selector(const wchar_t* context, const wchar_t* name, bool required, Factory inner) {
  return [=] { return std::make_unique<ZrElementSelector>(context, name, required, inner()); };
}

// The context is fixed to "ctx", which is why the messages of these rows end in that name.
Factory attr(bool required, const wchar_t* name, uint8_t type, ZrValue expected, int32_t comparison) {
  return [=] { return std::make_unique<ZrAttrValueValidator>(L"ctx", required, name, type, expected, comparison); };
}

// Two kinds of failure are kept apart. A value that was read but breaks the rule, such as '-1',
// gives ZrInvalidConfigException; a value that cannot be read, such as 'two' or a missing required
// attribute, gives ZrConfigElementException before there is anything to compare.
TEST(ZrValidationTest, ValidatorsAcceptOrRefuseElementsWithTheExactMessage) {
  struct Case {
    const char* what;
    const wchar_t* xml;  // the root is the element validated
    Factory make;
    Outcome outcome;
    // The whole message for kInvalidConfig, a part of it for kElementError, and nullptr for kPass,
    // where it is not looked at.
    const wchar_t* text;
  };
  using A = ZrAttrValueValidator;
  const Case cases[] = {
      // Selectors.
      {"required element missing", L"<conf><task_manager num_threads='2'/></conf>",
       selector(L"ZrEventLoop", L"event_loop", true, threadCount(L"ZrEventLoop")), Outcome::kInvalidConfig,
       L"Elem /event_loop is required, (for context 'ZrEventLoop')"},
      {"optional element missing", L"<conf><event_loop num_threads='0'/></conf>",
       selector(L"ZrThreadTaskManager", L"task_manager", false, threadCount(L"ZrThreadTaskManager")), Outcome::kPass,
       nullptr},
      {"selected child checked", L"<conf><event_loop num_threads='0'/></conf>",
       selector(L"ZrEventLoop", L"event_loop", true, threadCount(L"ZrEventLoop")), Outcome::kInvalidConfig,
       L"Elem , attribute num_threads with value '0' must be greater than '0' (for context 'ZrEventLoop')"},
      {"selected child good", L"<conf><event_loop num_threads='2'/></conf>",
       selector(L"ZrEventLoop", L"event_loop", true, threadCount(L"ZrEventLoop")), Outcome::kPass, nullptr},
      // The thread-count validator.
      {"num_threads 2", L"<event_loop num_threads='2'/>", threadCount(L"ZrEventLoop"), Outcome::kPass, nullptr},
      {"num_threads -1", L"<event_loop num_threads='-1'/>", threadCount(L"ZrEventLoop"), Outcome::kInvalidConfig,
       L"Elem , attribute num_threads with value '-1' must be greater than '0' (for context 'ZrEventLoop')"},
      {"num_threads two", L"<event_loop num_threads='two'/>", threadCount(L"ZrEventLoop"), Outcome::kElementError,
       L"Invalid num_threads value two\n"},
      {"num_threads missing", L"<event_loop/>", threadCount(L"ZrEventLoop"), Outcome::kElementError,
       L"required attribute not found: num_threads"},
      // Validators that never fail.
      {"pass-through", L"<any passthrough='x' num_threads='two'/>",
       [] { return std::make_unique<ZrAttrValueValidator>(L"ctx"); }, Outcome::kPass, nullptr},
      {"const", L"<any/>", [] { return std::make_unique<ZrConstValidator>(); }, Outcome::kPass, nullptr},
      {"const as inner of a selector", L"<conf><auth_handler/></conf>",
       selector(L"ctx", L"auth_handler", true, [] { return std::make_unique<ZrConstValidator>(); }), Outcome::kPass,
       nullptr},
      // Integer comparisons (types 1 and 2 alike).
      {"equal holds", L"<e n='5'/>", attr(true, L"n", A::kTypeInteger, ZrValue(int32_t(5)), A::kMustEqual),
       Outcome::kPass, nullptr},
      {"equal fails", L"<e n='6'/>", attr(true, L"n", A::kTypeInteger, ZrValue(int32_t(5)), A::kMustEqual),
       Outcome::kInvalidConfig, L"Elem , attribute n with value '6' must be '5' (for context 'ctx')"},
      {"not equal fails", L"<e n='5'/>", attr(true, L"n", A::kTypeInteger2, ZrValue(int32_t(5)), A::kMustNotEqual),
       Outcome::kInvalidConfig, L"Elem , attribute n with value '5' must not be '5' (for context 'ctx')"},
      {"not equal holds", L"<e n='6'/>", attr(true, L"n", A::kTypeInteger2, ZrValue(int32_t(5)), A::kMustNotEqual),
       Outcome::kPass, nullptr},
      {"less holds", L"<e n='4'/>", attr(true, L"n", A::kTypeInteger, ZrValue(int32_t(5)), A::kMustBeLess),
       Outcome::kPass, nullptr},
      {"less fails on equal", L"<e n='5'/>", attr(true, L"n", A::kTypeInteger, ZrValue(int32_t(5)), A::kMustBeLess),
       Outcome::kInvalidConfig, L"Elem , attribute n with value '5' must be less than '5' (for context 'ctx')"},
      {"greater fails on equal (type 2)", L"<e n='5'/>",
       attr(true, L"n", A::kTypeInteger2, ZrValue(int32_t(5)), A::kMustBeGreater), Outcome::kInvalidConfig,
       L"Elem , attribute n with value '5' must be greater than '5' (for context 'ctx')"},
      {"unknown comparison checks nothing", L"<e n='5'/>", attr(true, L"n", A::kTypeInteger, ZrValue(int32_t(9)), 9),
       Outcome::kPass, nullptr},
      {"integer against text is not comparable", L"<e n='6'/>",
       attr(true, L"n", A::kTypeInteger, ZrValue(L"5"), A::kMustEqual), Outcome::kPass, nullptr},
      // Type 3: boolean.
      {"bool holds", L"<e b='true'/>", attr(true, L"b", A::kTypeBool, ZrValue(true), A::kMustEqual), Outcome::kPass,
       nullptr},
      {"bool fails", L"<e b='false'/>", attr(true, L"b", A::kTypeBool, ZrValue(true), A::kMustEqual),
       Outcome::kInvalidConfig, L"Elem , attribute b with value 'false' must be 'true' (for context 'ctx')"},
      {"bool not a boolean", L"<e b='True'/>", attr(true, L"b", A::kTypeBool, ZrValue(true), A::kMustEqual),
       Outcome::kElementError, L"Boolean value required: b=\"True\""},
      // Type 4: text.
      {"text holds", L"<e mode='fast'/>", attr(true, L"mode", A::kTypeText, ZrValue(L"fast"), A::kMustEqual),
       Outcome::kPass, nullptr},
      {"text fails", L"<e mode='slow'/>", attr(true, L"mode", A::kTypeText, ZrValue(L"fast"), A::kMustEqual),
       Outcome::kInvalidConfig, L"Elem , attribute mode with value 'slow' must be 'fast' (for context 'ctx')"},
      {"absent optional text reads as nomatter", L"<e/>",
       attr(false, L"mode", A::kTypeText, ZrValue(L"fast"), A::kMustEqual), Outcome::kInvalidConfig,
       L"Elem , attribute mode with value 'nomatter' must be 'fast' (for context 'ctx')"},
      // Any other type.
      {"unknown type", L"<e n='1'/>", attr(true, L"n", 7, ZrValue(int32_t(1)), A::kMustEqual), Outcome::kInvalidConfig,
       L"Unknown type for attribute validation: 7 (for context 'ctx')"},
  };

  // Set up before the loop so that it gathers the error lines of all rows, to be compared with the
  // number of refusals at the end.
  zrtest::LogCapture throws(zrGetLogger(L"framework.validation"), ZR_LOG_ERROR);
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new parser for each row; it stays in scope until the row ends, so the root element taken
    // from it is used within its lifetime.
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(c.xml);
    // Guards against a typing error in the table's XML. A failed ASSERT leaves the whole test, not
    // just this row.
    ASSERT_NE(parser.getDocument(), nullptr);
    std::unique_ptr<ZrValidator> validator = c.make();
    // Stays kPass unless one of the handlers below changes it, since acceptance has no signal of
    // its own.
    Outcome got = Outcome::kPass;
    std::wstring message;
    try {
      validator->validate(root);
    } catch (const ZrInvalidConfigException& e) {
      got = Outcome::kInvalidConfig;
      EXPECT_EQ(e.typeName(), L"ZrInvalidConfigException");
      message = e.message();
    } catch (const ZrConfigElementException& e) {
      got = Outcome::kElementError;
      message = e.message();
    }
    EXPECT_EQ(got, c.outcome) << zr::toNarrow(message);
    // Branches on the expected outcome, not the actual one, so a row with the wrong outcome also
    // has its text checked and the failure shows both.
    if (c.outcome == Outcome::kInvalidConfig) {
      EXPECT_EQ(message, c.text);
      ++refused;
    } else if (c.outcome == Outcome::kElementError) {
      // Searched for as a part, because the table holds just a fragment of these messages.
      EXPECT_NE(message.find(c.text), std::wstring::npos) << zr::toNarrow(message);
    }
  }
  // Each refusal was logged once where it was thrown.
  EXPECT_EQ(int(throws.lines().size()), refused);
}

// An event loop of its own that notes whether it was configured.
class NotingEventLoop : public ZrEventLoop {
 public:
  // Counts first and then hands on to the real method, so the loop still takes its thread count
  // from the file.
  void configure(ZrConfigElement* root) override {
    ++m_configureCalls;
    ZrEventLoop::configure(root);
  }
  int m_configureCalls = 0;
};

// Loads the same zero-thread file with and without validation, to show that the check, and not the
// loop, is what refuses it.
TEST(ZrValidationTest, EventLoopRefusesZeroThreadsBeforeItReadsTheConfiguration) {
  zrtest::TempConfigDir dir;
  // Never passed to the manager: making the loop is enough for loadConfiguration to validate for
  // it and to configure it.
  NotingEventLoop loop;
  ZrConfigManager* manager = ZrConfigManager::instance();
  const std::wstring zero = dir.write(L"zero.conf", "<config><event_loop num_threads=\"0\"/></config>");
  try {
    // The second argument turns validation on; the later load of this same file passes false
    // there.
    manager->loadConfiguration(zero.c_str(), true, false);
    // Reached when nothing was thrown. FAIL also returns from the test, so the checks after the
    // handler do not run on a configuration that was wrongly accepted.
    FAIL() << "the configuration was taken";
  } catch (const ZrInvalidConfigException& e) {
    EXPECT_EQ(e.message(),
              L"Elem , attribute num_threads with value '0' must be greater than '0' (for context 'ZrEventLoop')");
  }
  // Zero calls prove the order: validation throws before the loop sees any of the file.
  EXPECT_EQ(loop.m_configureCalls, 0);

  // Without validation the same file reaches the loop, which falls back to one thread.
  manager->loadConfiguration(zero.c_str(), false, false);
  // One call in total over both loads, so the refused load did not reach the loop later either.
  EXPECT_EQ(loop.m_configureCalls, 1);
  EXPECT_EQ(loop.configuredThreadCount(), 1);

  // A second loop starts with a call count of 0 and without the one-thread fallback of the first,
  // so 1 call and 3 threads can come from this load alone.
  NotingEventLoop fresh;
  const std::wstring three = dir.write(L"three.conf", "<config><event_loop num_threads=\"3\"/></config>");
  manager->loadConfiguration(three.c_str(), true, false);
  EXPECT_EQ(fresh.m_configureCalls, 1);
  EXPECT_EQ(fresh.configuredThreadCount(), 3);
}

// The pool's element is optional but its content is not free: a file without task_manager passes,
// while one with num_threads 0 is refused.
TEST(ZrValidationTest, ThreadPoolRefusesZeroThreadsOnlyWhenItsElementIsPresent) {
  zrtest::TempConfigDir dir;
  // The pool's own name does not appear in the expected message; the context there is the class
  // name ZrThreadTaskManager.
  ZrThreadTaskManager pool(L"ValidatedPool", true, nullptr);
  ZrConfigManager* manager = ZrConfigManager::instance();
  // The event_loop entry is valid with one thread in both files, so a refusal can be put down to
  // task_manager.
  const std::wstring without = dir.write(L"without.conf", "<config><event_loop num_threads=\"1\"/></config>");
  EXPECT_NO_THROW(manager->loadConfiguration(without.c_str(), true, false));

  const std::wstring zero =
      dir.write(L"zero.conf", "<config><event_loop num_threads=\"1\"/><task_manager num_threads=\"0\"/></config>");
  try {
    manager->loadConfiguration(zero.c_str(), true, false);
    FAIL() << "the configuration was taken";
  } catch (const ZrInvalidConfigException& e) {
    // The exact text matters here: the context at its end shows that the pool's validator refused
    // the file and not the event loop's, whose message is otherwise the same.
    EXPECT_EQ(e.message(),
              L"Elem , attribute num_threads with value '0' must be greater than '0' (for context "
              L"'ZrThreadTaskManager')");
  }
}

}  // namespace
}  // namespace zrvalidation_test
