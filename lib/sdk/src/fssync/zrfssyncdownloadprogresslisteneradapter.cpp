#include "fssync/zrfssyncdownloadprogresslisteneradapter.h"

#include "api/zrfssyncdownloadprogresslistener.h"
#include "dsid/zrdsid.h"

namespace ZRIMPL {

void ZrFsSyncDownloadProgressListenerAdapter::handleDownloadProgressUpdate(const ZrDsId& id, bool failed) {
  ZR::ZrFsSyncDownloadProgressListener* listener = m_listener.load();
  if (listener != nullptr) listener->downloadProgress(id.getPath().c_str(), failed);
}

}  // namespace ZRIMPL
