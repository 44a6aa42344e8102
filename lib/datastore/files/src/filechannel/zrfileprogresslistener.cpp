/*
 * Relays file progress events from the platform's event dispatch to one channel, listening from
 * construction until stop or destruction.
 */
#include "filechannel/zrfileprogresslistener.h"

#include "event/zrplatformevents.h"
#include "filechannel/zrfilechannel.h"
#include "log/zrlog.h"

// The channel is held by reference and must outlive the listening.
ZrFileProgressListener::ZrFileProgressListener(ZrFileChannel& channel) : m_channel(channel) { startListening(); }

ZrFileProgressListener::~ZrFileProgressListener() { stop(); }

bool ZrFileProgressListener::accepts(ZrPlatformEvent* event) {
  return dynamic_cast<ZrFileProgressEvent*>(event) != nullptr;
}

void ZrFileProgressListener::handle(ZrPlatformEvent* event) {
  auto* progress = dynamic_cast<ZrFileProgressEvent*>(event);
  // A null event or one of another type ends here, logged and not forwarded.
  if (progress == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, L"ZrFileProgressListener: wrong file progress event");
    return;
  }
  m_channel.notifyTransferProgress(*progress);
}

void ZrFileProgressListener::stop() { stopListening(); }
