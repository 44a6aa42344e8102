#pragma once
// ZrPushRequestContext: what the service end of a file channel knows about
// one accepted "PushFile" while the push goes from step to step (group
// lookup, quota check, preferences, stored file, pull of the bytes, final
// save): the request body, the request's message id (the answer goes to
// it), the file group once looked up, the owner's storage preferences once
// read, and whether the push ended without moving bytes. Whoever holds the
// context owns it; a step that fails answers the push and frees it.
//
// Thread safety: none; it belongs to the step that holds it.

#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"

class ZrFileGroup;
class ZrFileInfo;
class ZrFileMsg;
class ZrStoragePreferences;

struct ZrPushRequestContext {
  ZrPushRequestContext(std::unique_ptr<ZrFileMsg> pushed, int32_t messageId);
  ~ZrPushRequestContext();
  ZrPushRequestContext(const ZrPushRequestContext&) = delete;
  ZrPushRequestContext& operator=(const ZrPushRequestContext&) = delete;

  const ZrDsId& groupPath() const;
  const std::wstring& key() const;
  // The group's version of the key; null without group, key or version.
  ZrFileInfo* version() const;

  const std::unique_ptr<ZrFileMsg> request;
  const int32_t messageId;
  std::unique_ptr<ZrFileGroup> group;
  std::unique_ptr<ZrStoragePreferences> preferences;
  // The push ended without moving bytes (the service held the contents).
  bool avoided = false;
};
