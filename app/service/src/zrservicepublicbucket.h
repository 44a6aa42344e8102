#pragma once
// ZrServicePublicBucket: what the service publishes to every client in its
// public bucket. At each start it makes sure the bucket holds the client
// failure reporters' configuration record (a
// ZrClientFailureReporterConfigObject at kFailureReportConfigLeaf below
// the bucket), so that clients pointed at this bucket have their failure
// reports configured: summaries every kSummaryHours hours. A record that is
// there already is left as it is (an operator may have changed it).
//
// The public bucket is kPublicBucketId: below the first id the service
// hands to users (10000) and above its fixed system users, so no user's
// bucket is ever the public one.
//
// Thread safety: used by the main thread at start-up only, once the core
// (and with it the volume) has started.

#include <cstdint>
#include <string>

class ZrDsId;

class ZrServicePublicBucket {
 public:
  static constexpr int32_t kPublicBucketId = 9999;
  static constexpr wchar_t kFailureReportConfigLeaf[] = L"client_failure_report_config";
  static constexpr int32_t kSummaryHours = 24;

  // The configuration record's DsId.
  static ZrDsId failureReportConfigDsId();
  // The configuration text the record holds.
  static std::wstring failureReportConfigXml();

  // Saves the record unless it exists. False (logged) when it could be
  // neither read nor saved.
  static bool seed();
};
