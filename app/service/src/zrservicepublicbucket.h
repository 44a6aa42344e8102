#pragma once
// ZrServicePublicBucket: what the service publishes to every client in its
// public bucket. At each start it makes sure the bucket holds
//  - the published folder, a collection at kPublishedFolderLeaf whose
//    kPublishedVector vector holds what every user may read;
//  - the bucket's "public" access list, granting read (and nothing else)
//    on that vector and on the folder itself;
//  - the client failure reporters' configuration record (a
//    ZrClientFailureReporterConfigObject at kFailureReportConfigLeaf, a
//    member of the published folder), so that clients pointed at this
//    bucket have their failure reports configured: transfer failure reports
//    when one version fails kReportThreshold times within
//    kReportSpanSeconds (every failure status weighs 1), and summaries every
//    kSummaryHours hours.
// A part that is there already is left as it is (an operator may have
// changed the configuration text); a configuration record that is not yet
// in the published folder is added to it with its text untouched.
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
  static constexpr wchar_t kPublishedFolderLeaf[] = L"published";
  static constexpr wchar_t kPublishedVector[] = L"records";
  static constexpr wchar_t kFailureReportConfigLeaf[] = L"client_failure_report_config";
  static constexpr int32_t kSummaryHours = 24;
  static constexpr int32_t kReportSpanSeconds = 3600;
  static constexpr int32_t kReportThreshold = 3;
  // The failure statuses of the file transfers that are weighed (1 each).
  static constexpr int32_t kFirstWeighedStatus = 1;
  static constexpr int32_t kLastWeighedStatus = 16;

  static ZrDsId publishedFolderDsId();
  // The configuration record's DsId.
  static ZrDsId failureReportConfigDsId();
  // The configuration text the record holds.
  static std::wstring failureReportConfigXml();

  // Saves each part that does not exist. False (logged) when one could be
  // neither read nor saved.
  static bool seed();
};
