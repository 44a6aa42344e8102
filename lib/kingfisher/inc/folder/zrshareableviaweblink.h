#pragma once
// ZrShareableViaWebLink: the part of a cloud object that can be reached by a
// public link: it owns the link's settings (ZrWebLinkInfo) while the object
// has a link, and nothing otherwise. The owner exchanges the settings as the
// embedded object "wl" after its own fields: written while the object has a
// link (and as the null value when a record that had one no longer does),
// and loaded as none when the field is missing, null or of another class.
//
// Thread safety: none; the part belongs to whoever holds the owning object.

#include <memory>

#include "smallrecord/zrweblinkinfo.h"

class ZrRecordExchange;

class ZrShareableViaWebLink {
 public:
  ZrShareableViaWebLink();
  ZrShareableViaWebLink(const ZrShareableViaWebLink&) = delete;
  ZrShareableViaWebLink& operator=(const ZrShareableViaWebLink&) = delete;
  virtual ~ZrShareableViaWebLink();

  bool hasWebLinkInfo() const { return m_webLink != nullptr; }
  // Null while the object has no public link.
  ZrWebLinkInfo* getWebLinkInfo() const { return m_webLink.get(); }
  // Replaces the settings (null: no link).
  void setWebLinkInfo(std::unique_ptr<ZrWebLinkInfo> info) { m_webLink = std::move(info); }

 protected:
  // The field "wl" of the owner's exchange.
  void exchangeWebLinkInfo(ZrRecordExchange& ex);

 private:
  std::unique_ptr<ZrWebLinkInfo> m_webLink;
};
