/*
 * Copies the record and, when one is given, the previous record, so the notification does not
 * depend on how long the caller keeps either; a null previous stays null.
 */
#include "localvolume/zrquerynotification.h"

#include "record/zrrecord.h"

ZrQueryNotification::ZrQueryNotification(int32_t kind, bool localChange, const ZrRecord& record,
                                         const ZrRecord* previous)
    : m_kind(kind),
      m_localChange(localChange),
      m_record(std::make_unique<ZrRecord>(record)),
      m_previous(previous != nullptr ? std::make_unique<ZrRecord>(*previous) : nullptr) {}

ZrQueryNotification::~ZrQueryNotification() = default;
