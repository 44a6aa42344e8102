#include "services/zrpod.h"

#include <ostream>
#include <utility>

ZrPod::ZrPod(std::wstring name, const ZrServerAddress& privateProxy, const ZrServerAddress& publicProxy)
    : m_name(std::move(name)), m_privateProxy(privateProxy), m_publicProxy(publicProxy) {}

ZrPod::~ZrPod() = default;

ZrPod ZrPod::makeDefault() {
  return ZrPod(kDefaultPodName, ZrServerAddress(kDefaultPrivateHost, 0, false),
               ZrServerAddress(kDefaultPublicHost, 0, false));
}

std::wstring ZrPod::toString() const {
  return L"<" + m_name + L": public_proxy(" + m_publicProxy.getHostPort() + L") private_proxy(" +
         m_privateProxy.getHostPort() + L">";
}

std::wostream& operator<<(std::wostream& os, const ZrPod& pod) { return os << pod.toString(); }
