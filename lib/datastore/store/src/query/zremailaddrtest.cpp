#include "query/zremailaddrtest.h"

#include "contact/zrcontactutil.h"
#include "query/zrmapop.h"
#include "text/zrunicode.h"

namespace {
// The user record's map of addresses.
constexpr const char* kEmailAddrsField = "email_addrs";
}  // namespace

std::unique_ptr<ZrMapOp> makeEmailAddrTest(const std::wstring& address) {
  std::wstring key = address;
  toLowerInPlace(key);  // the rule the user record's keys follow
  return std::make_unique<ZrMapOp>(kEmailAddrsField, zr::wstringToUtf8String(key), nullptr);
}
