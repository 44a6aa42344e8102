#pragma once
// ZrPodInfo: one pod of the service, a group of servers reachable through a
// private proxy (the address connections to the pod use) and a public proxy.
// Its text form, used in log lines, is
//   "<" name ": public_proxy(" public host:port ") private_proxy(" private host:port ">"
//
// A plain value type: copies are independent; one object is not to be
// changed by two threads at once.

#include <iosfwd>
#include <string>

#include "net/zrserveraddress.h"

class ZrPodInfo {
 public:
  // The pod a process belongs to when no pod is configured.
  static constexpr wchar_t kDefaultPodName[] = L"default_pod";
  static constexpr wchar_t kDefaultPrivateHost[] = L"default_private_host";
  static constexpr wchar_t kDefaultPublicHost[] = L"default_public_host";

  ZrPodInfo(std::wstring name, const ZrServerAddress& privateProxy, const ZrServerAddress& publicProxy);
  ZrPodInfo(const ZrPodInfo&) = default;
  ZrPodInfo& operator=(const ZrPodInfo&) = default;
  ~ZrPodInfo();

  // "default_pod", both proxies on the placeholder hosts with port 0 and
  // no TLS.
  static ZrPodInfo makeDefault();

  const std::wstring& getName() const { return m_name; }
  const ZrServerAddress& getPrivateProxy() const { return m_privateProxy; }
  const ZrServerAddress& getPublicProxy() const { return m_publicProxy; }

  std::wstring toString() const;

 private:
  std::wstring m_name;
  ZrServerAddress m_privateProxy;
  ZrServerAddress m_publicProxy;
};

std::wostream& operator<<(std::wostream& os, const ZrPodInfo& pod);
