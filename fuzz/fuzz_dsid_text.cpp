// Parses arbitrary bytes as datastore id text. The first byte picks the
// root the id manager is configured with (the default "/zr", one with a
// protocol, "zrp:/zr", or a two-component domain, "/a/b"); the rest is the
// text (UTF-8, malformed sequences kept as U+FFFD). Every form of the parse
// must agree with the others; an id that parses must already be normalised,
// print back to its own text, be rebuilt by the manager from its bucket and
// unique part into an id that parses the same, and have its bucket found by
// the lenient lookups of routing code too. The parse never throws; only the
// valid-bucket getter does, and only for a text that does not parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/zrconfigelement.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "log/zrlogmanager.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrfuzzlogging.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Parsed {
  bool ok = false;
  std::wstring domain;
  int32_t bucket = -1;
  std::wstring unique;

  bool operator==(const Parsed& other) const {
    return ok == other.ok && domain == other.domain && bucket == other.bucket && unique == other.unique;
  }
};

Parsed parse(const std::wstring& text) {
  Parsed p;
  p.domain = L"stale";
  p.unique = L"stale";
  p.bucket = 42;
  p.ok = ZrDsId::parse(text, true, p.domain, p.bucket, p.unique);
  return p;
}

// A configuration whose "dsid_manager" element carries the attributes.
ZrConfigElementPtr rootConfig(const std::vector<std::pair<std::wstring, std::wstring>>& attributes) {
  ZrConfigElementPtr root = ZrConfigElement::createDocument(L"conf");
  ZrConfigElementPtr element = ZrConfigElement::createDocument(L"dsid_manager");
  for (const auto& [name, value] : attributes) element->setAttribute(name, value);
  root->appendChild(*element);
  return root;
}

// Sets the manager to one of the roots; null for the defaults.
void configureRoot(uint8_t choice) {
  static const ZrConfigElementPtr kWithProtocol = rootConfig({{L"protocol", L"zrp"}});
  static const ZrConfigElementPtr kDeepDomain = rootConfig({{L"domain", L"a/b"}, {L"root_bucket", L"7"}});
  ZrDsIdManager* manager = ZrDsIdManager::instance();
  manager->restoreDefaults();
  switch (choice % 3) {
    case 1:
      manager->configure(kWithProtocol.get());
      break;
    case 2:
      manager->configure(kDeepDomain.get());
      break;
    default:
      break;
  }
}

bool isUniquePartChar(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_'; }

// Checks an id that parsed against everything else that reads or builds ids.
void checkParsed(const std::wstring& text, const Parsed& p, const ZrDsIdManager::Settings& settings) {
  const std::wstring& root = settings.rootDsId.getPath();
  check(p.bucket != 0 && p.bucket != -1);
  check(p.domain == settings.domain.getPath());
  check(text.size() > root.size() + 1 && text.compare(0, root.size(), root) == 0 && text[root.size()] == L'/');
  check(p.unique.size() <= ZrDsId::kMaxUniquePartLength);
  for (wchar_t c : p.unique) check(isUniquePartChar(c));
  const size_t bucketEnd = std::min(text.find(L'/', root.size() + 1), text.size());
  check(p.unique.empty() ? bucketEnd == text.size() : text.substr(bucketEnd + 1) == p.unique);

  // Already normalised, and printed back as itself.
  const ZrDsId id(text);
  check(id.getPath() == text);
  std::wostringstream printed;
  printed << id;
  check(printed.str() == text);
  check(parse(printed.str()) == p);
  check(id.isValid() && id.getBucketId() == p.bucket && id.getUniquePart() == p.unique);
  check(id.getValidBucketId() == p.bucket);

  // Routing code finds the same bucket.
  ZrDsId bucketDsId(L"/stale");
  check(ZrDsId::findBucketDsId(bucketDsId, id));
  check(bucketDsId.getPath() == text.substr(0, bucketEnd));
  check(ZrDsId::findBucketId(id) == p.bucket);

  // The manager's working DsId holds the bucket as an unsigned number, which
  // the lenient lookup reads back for every bucket and the parse for the
  // positive ones; the unique part appended to it gives an equal id.
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, p.bucket);
  check(ZrDsId::findBucketId(working) == p.bucket);
  if (p.bucket > 0) {
    Parsed expected = p;
    expected.unique.clear();
    check(parse(working.getPath()) == expected);
    if (!p.unique.empty()) {
      ZrDsId full(working);
      full.append(p.unique);
      check(parse(full.getPath()) == p);
      check(ZrDsId(full.getPath()) == full);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool verbose = (zrfuzz::logEverythingNowhere(), true);
  (void)verbose;
  if (size == 0 || size > 4096) return 0;
  configureRoot(data[0]);
  const std::wstring text = zr::utf8ToWideLenient(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::shared_ptr<const ZrDsIdManager::Settings> settings = ZrDsIdManager::instance()->getSettings();

  const Parsed p = parse(text);
  // The outputs are set as each check passes.
  if (p.bucket != -1 || !p.unique.empty()) check(p.domain == settings->domain.getPath());
  if (!p.unique.empty()) check(p.ok && p.bucket != -1);
  if (!p.domain.empty()) check(!text.empty());

  // The other forms agree with the parse.
  check(ZrDsId::isValid(text) == p.ok);
  check(ZrDsId::isWorkingDsId(text) == p.unique.empty());
  check(ZrDsId::getDomain(text) == p.domain);
  check(ZrDsId::getBucketId(text) == p.bucket);
  check(ZrDsId::getUniquePart(text) == p.unique);
  try {
    check(ZrDsId::getValidBucketId(text) == p.bucket);
    check(p.ok);
  } catch (const ZrDsIdException& e) {
    check(!p.ok);
    check(e.message().compare(0, text.size() + 2, text + L": ") == 0);
  }

  if (p.ok) checkParsed(text, p, *settings);

  // Normalising a path twice changes nothing, and the lenient lookup finds a
  // bucket exactly when the normalised id lies below the root.
  const ZrDsId normalised(text);
  check(ZrDsId(normalised.getPath()).getPath() == normalised.getPath());
  const std::wstring& root = settings->rootDsId.getPath();
  const std::wstring& path = normalised.getPath();
  const bool below =
      path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == L'/';
  ZrDsId found;
  check(ZrDsId::findBucketDsId(found, normalised) == below);
  if (!below) check(found.isEmpty() && ZrDsId::findBucketId(normalised) == -1);
  return 0;
}
