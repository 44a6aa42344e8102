#pragma once
// ZrClientFailureReporterConfigObject: the failure reporters' configuration
// as the service publishes it in its public bucket: an XML text whose
// "client_failure_report" element the client's reporters read. A new object
// has an empty text and its creation time ("tc") set to now in seconds.
//
// Record: the fields of ZrDatastoreObject, then "config_xml" (text,
// required): a load without it throws ZrRecordException.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <string>

#include "dsobject/zrdatastoreobject.h"

class ZrClientFailureReporterConfigObject : public ZrDatastoreObject {
 public:
  ZrClientFailureReporterConfigObject();
  ~ZrClientFailureReporterConfigObject() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getConfigXml() const { return m_configXml; }
  void setConfigXml(const std::wstring& xml) { m_configXml = xml; }

 private:
  std::wstring m_configXml;
};
