#include "remotevolume/zrpodinfo.h"

#include <ostream>
#include <utility>

ZrPodInfo::ZrPodInfo(std::wstring name, const ZrServerAddress& privateProxy, const ZrServerAddress& publicProxy)
    : m_name(std::move(name)), m_privateProxy(privateProxy), m_publicProxy(publicProxy) {}

ZrPodInfo::~ZrPodInfo() = default;

ZrPodInfo ZrPodInfo::makeDefault() {
  return ZrPodInfo(kDefaultPodName, ZrServerAddress(kDefaultPrivateHost, 0, false),
                   ZrServerAddress(kDefaultPublicHost, 0, false));
}

std::wstring ZrPodInfo::toString() const {
  return L"<" + m_name + L": public_proxy(" + m_publicProxy.getHostPort() + L") private_proxy(" +
         m_privateProxy.getHostPort() + L">";
}

std::wostream& operator<<(std::wostream& os, const ZrPodInfo& pod) { return os << pod.toString(); }
