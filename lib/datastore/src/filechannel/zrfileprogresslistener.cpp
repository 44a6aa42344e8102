#include "filechannel/zrfileprogresslistener.h"

#include "filechannel/zrfilechannel.h"

ZrFileProgressListener::ZrFileProgressListener(ZrFileChannel& channel) : m_channel(channel) {}

ZrFileProgressListener::~ZrFileProgressListener() { stop(); }

void ZrFileProgressListener::handle(ZrPlatformEvent*) {
  // No event is accepted yet; upload progress will be reported to the
  // channel's uploads from here.
  (void)m_channel;
}

void ZrFileProgressListener::stop() { stopListening(); }
