#pragma once
// ZrPodManager: the table of the service's pods, from the configuration
// element "pod_manager", and the name of the pod this process belongs to.
// It answers which pod has a name (findPod) and which address a connection
// to a pod must dial (getPodAddress): with pod routing on ("enable") a
// connection to another pod goes to that pod's private proxy; with routing
// off, which is the default, or to the local pod, every connection keeps the
// address it was configured with.
//
//   <pod_manager local_pod="p1" enable="true">
//     <pod name="p2">
//       <public_proxy host="pub.p2" port="443" ssl="true"/>
//       <private_proxy host="priv.p2" port="4464" ssl="false"/>
//     </pod>
//   </pod_manager>
//
// Without the element the table holds the default pod ("default_pod") and
// the local pod is that one. Pods are never removed: each configure adds to
// the table. A pod named again with the same addresses (a configuration
// loaded again) is already there; another pod under a name in the table, in
// one element or across two configurations, is refused as a duplicate.
// Lines go to the logger
// "datastore.pod_manager".
//
// Thread safety: every operation takes the manager's mutex; configure holds
// it throughout. A pod returned by findPod stays valid for the manager's
// life, since pods are never removed or changed.

#include <map>
#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "platform/zrmutex.h"
#include "remotevolume/zrpodinfo.h"
#include "text/zrunicode.h"

class ZrServerAddress;

class ZrPodManager : public ZrConfigListener, public ZrValidatorFactory {
 public:
  // The process's manager, created (and registered for configuration as
  // "ZrPodManager") on first use; never destroyed.
  static ZrPodManager* instance();

  // A manager of its own, registered with the configuration manager only
  // when asked (tests configure theirs directly).
  explicit ZrPodManager(bool registerWithManager);
  ~ZrPodManager() override;

  // Reads "pod_manager" below root and adds its pods, or the default pod
  // when the element is absent. A missing required attribute or child, a
  // value that is not a number or a boolean, or a duplicate pod name throws
  // ZrConfigElementException; pods added before the failure stay.
  void configure(ZrConfigElement* root) override;

  // The pod of that name, or null.
  const ZrPodInfo* findPod(const std::wstring& name) const;
  // With routing off, or for the local pod: a copy of fallback. Otherwise
  // the named pod's private proxy; throws ZrConfigElementException
  // "Connection error. No pod matching name: <name>" when there is none.
  void getPodAddress(const std::wstring& podName, ZrServerAddress& out, const ZrServerAddress& fallback) const;

  bool isConfigured() const;
  bool isEnabled() const;
  std::wstring getLocalPodName() const;
  size_t getPodCount() const;

 private:
  // Adds a pod; a name already present throws. Called with m_mutex held.
  void addPod(const ZrPodInfo& pod) ZR_REQUIRES(m_mutex);
  // Called with m_mutex held.
  const ZrPodInfo* findPodLocked(const std::wstring& name) const ZR_REQUIRES(m_mutex);

  mutable ZrMutex m_mutex;
  bool m_configured ZR_GUARDED_BY(m_mutex) = false;
  bool m_enabled ZR_GUARDED_BY(m_mutex) = false;
  std::wstring m_localPodName ZR_GUARDED_BY(m_mutex);
  std::map<std::wstring, ZrPodInfo, zr::Utf16Less> m_pods ZR_GUARDED_BY(m_mutex);
};
