/*
 * Gives an object a change history that is never null: constructors, assignment, the setter and
 * loading each put a fresh one in place of a missing one. Copying relies on this, since it
 * dereferences the other object's history without a test.
 */
#include "change/zrchangetrackableobject.h"

#include "object/zrrecordaccess.h"

void exchangeChangeHistory(ZrRecordExchange& ex, std::unique_ptr<ZrChangeHistory>& history) {
  if (ex.isLoading()) {
    history.reset();
    std::unique_ptr<ZrObject> object;
    try {
      if (ZrRecordAccess::getObject(ex.record(), "c_h", object) == ZrRecordAccess::kFound) {
        // Ownership moves only after the cast succeeds; an object of another class stays with the
        // unique_ptr and is destroyed.
        if (auto* loaded = dynamic_cast<ZrChangeHistory*>(object.get())) {
          object.release();
          history.reset(loaded);
        }
      }
    } catch (const ZrException&) {
      history.reset();  // a damaged "c_h" gives a fresh history
    }
  } else {
    ZrRecordAccess::setObjectIfNotDefault(ex.record(), "c_h", history.get(), ZrRecordAccess::kKeepFlags);
  }
  // Covers a missing, mistyped or damaged field on loading, and a null history passed in on
  // saving.
  if (!history) history = std::make_unique<ZrChangeHistory>();
}

ZrChangeTrackableObject::ZrChangeTrackableObject() : m_changeHistory(std::make_unique<ZrChangeHistory>()) {}

ZrChangeTrackableObject::ZrChangeTrackableObject(const ZrChangeTrackableObject& other)
    : m_changeHistory(std::make_unique<ZrChangeHistory>(*other.m_changeHistory)) {}

ZrChangeTrackableObject& ZrChangeTrackableObject::operator=(const ZrChangeTrackableObject& other) {
  if (this != &other) m_changeHistory = std::make_unique<ZrChangeHistory>(*other.m_changeHistory);
  return *this;
}

ZrChangeTrackableObject::~ZrChangeTrackableObject() = default;

void ZrChangeTrackableObject::setChangeHistory(std::unique_ptr<ZrChangeHistory> history) {
  m_changeHistory = history ? std::move(history) : std::make_unique<ZrChangeHistory>();
}
