// Loads arbitrary bytes, parsed as a record with validation, as the body of
// every relay message type and of the file channel's requests and replies,
// as the channels' handlers do with what a peer sends. Loading may only end
// in the core's exceptions. A body that loads is saved again, and that saved
// form must load back and save to the same bytes; the records and objects a
// message carries are then taken out as their users take them. Bytes that
// parse are also built into an object by their own type, as the message
// parser does. Every logger runs at the most verbose level (into an appender
// that drops the lines), so the dumps inside log statements run too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "object/zrobjectmanager.h"
#include "query/zrquery.h"
#include "query/zrrecordchanges.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "relay/zrbucketchidmsg.h"
#include "relay/zrcountermsg.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrincrcounterifequalmsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrquerymsg.h"
#include "relay/zrremotequeryresult.h"
#include "relay/zrschemamsg.h"
#include "relay/zrsearchquerymsg.h"
#include "relay/zrvolvalidatemessage.h"
#include "zrdatastoreobjecttypes.h"
#include "zrfuzzlogging.h"

namespace {

using Make = std::function<std::unique_ptr<ZrObject>()>;

template <class T>
Make make() {
  return [] { return std::make_unique<T>(); };
}

const Make kMessages[] = {
    make<ZrSchemaMsg>(),          make<ZrVolValidateMessage>(),
    make<ZrRemoteQueryResult>(),  make<ZrDatastoreMsg>(),
    make<ZrQueryMsg>(),           make<ZrPathMsg>(),
    make<ZrCounterMsg>(),         make<ZrIncrCounterIfEqualMsg>(),
    make<ZrBucketChidMsg>(),      make<ZrSearchQueryMsg>(),
    make<ZrUserSearchQueryMsg>(), make<ZrFileMsg>(),
    make<ZrFileChanStatus>(),
};

std::vector<uint8_t> savedBytes(ZrObject& object) {
  ZrRecord record;
  object.save(record);
  record.pack();
  const std::shared_ptr<ZrContigBuf> buffer = record.buffer();
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

// What the relay's users take out of a loaded message.
void takeApart(ZrObject& object) {
  if (auto* msg = dynamic_cast<ZrDatastoreMsg*>(&object)) {
    (void)msg->releaseObject();
  } else if (auto* result = dynamic_cast<ZrRemoteQueryResult*>(&object)) {
    (void)result->releaseRecord();
    (void)result->releaseChanges();
  } else if (auto* query = dynamic_cast<ZrQueryMsg*>(&object)) {
    (void)query->releaseQuery();
  } else if (auto* file = dynamic_cast<ZrFileMsg*>(&object)) {
    (void)file->releaseHash();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (zrfuzz::logEverythingNowhere(), zrRegisterDatastoreObjectTypes(), true);
  (void)ready;
  if (size > (1u << 20)) return 0;
  auto buffer = std::make_shared<ZrContigBuf>();
  buffer->appendBytes(data, uint32_t(size));
  ZrRecord body(ZrRecord::kUnbound);
  try {
    body.parse(true, buffer);
  } catch (const ZrException&) {
    return 0;
  }
  for (const Make& create : kMessages) {
    const std::unique_ptr<ZrObject> message = create();
    try {
      message->load(body);
    } catch (const ZrException&) {
      continue;
    }
    std::vector<uint8_t> once;
    std::vector<uint8_t> twice;
    const std::unique_ptr<ZrObject> again = create();
    try {
      once = savedBytes(*message);
      auto saved = std::make_shared<ZrContigBuf>();
      saved->appendBytes(once.data(), uint32_t(once.size()));
      ZrRecord record(ZrRecord::kUnbound);
      record.parse(true, saved);
      again->load(record);
      twice = savedBytes(*again);
    } catch (const ZrException&) {
      std::abort();  // what a message saved must load back
    }
    if (once != twice) std::abort();
    takeApart(*message);
  }
  try {
    (void)ZrObjectManager::instance().createFromRecord(body);
  } catch (const ZrException&) {
  }
  return 0;
}
