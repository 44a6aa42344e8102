/*
 * Forwards update callbacks to a host object. Each call holds a weak-handle scope on m_hostAnchor
 * while the host runs. After detachHost has invalidated the anchor, or with a null host, the two
 * calls that return a bool fall back to the base class and the others do nothing.
 */
#include "client/zrupdatehandleradapter.h"

#include "api/zrupdatehandler.h"

namespace ZRIMPL {

ZrUpdateHandlerAdapter::ZrUpdateHandlerAdapter(ZR::ZrUpdateHandler* host) : m_host(host) {}

ZrUpdateHandlerAdapter::~ZrUpdateHandlerAdapter() { detachHost(); }

void ZrUpdateHandlerAdapter::detachHost() { m_hostAnchor.invalidate(); }

bool ZrUpdateHandlerAdapter::isVerified(const std::wstring& installerPath) {
  ZrWeakHandle::Scope scope(m_hostAnchor.handle());
  // The qualified name calls the base class directly. A plain call would dispatch back to this
  // override and recurse.
  if (!scope || m_host == nullptr) return ::ZrUpdateHandler::isVerified(installerPath);
  return m_host->isVerified(installerPath.c_str());
}

bool ZrUpdateHandlerAdapter::promptForUpdate(const std::wstring& versionText, const std::wstring& informationAddress,
                                             bool forced) {
  ZrWeakHandle::Scope scope(m_hostAnchor.handle());
  if (!scope || m_host == nullptr) return ::ZrUpdateHandler::promptForUpdate(versionText, informationAddress, forced);
  // The c_str pointers belong to the caller's strings, so the host must copy any text it keeps
  // past this call.
  return m_host->updateRequired(versionText.c_str(), informationAddress.c_str(), forced);
}

void ZrUpdateHandlerAdapter::handleUpdateError() {
  ZrWeakHandle::Scope scope(m_hostAnchor.handle());
  if (scope && m_host != nullptr) m_host->handleUpdateError();
}

void ZrUpdateHandlerAdapter::showInstallationDialog() {
  ZrWeakHandle::Scope scope(m_hostAnchor.handle());
  if (scope && m_host != nullptr) m_host->showInstallationDialog();
}

void ZrUpdateHandlerAdapter::closeInstallationDialog() {
  ZrWeakHandle::Scope scope(m_hostAnchor.handle());
  if (scope && m_host != nullptr) m_host->closeInstallationDialog();
}

void ZrUpdateHandlerAdapter::exitApplicationAfterUpdate(const std::wstring& text) {
  ZrWeakHandle::Scope scope(m_hostAnchor.handle());
  if (scope && m_host != nullptr) m_host->exitApplicationAfterUpdate(text.c_str());
}

}  // namespace ZRIMPL
