#pragma once
// ZrBulletinControl: the display control every bulletin record shares: the
// time window in which the desktop application may show it and its display
// limits. The service writes these records; the desktop application reads
// them and applies the display rules.
//
// Record: the fields of ZrDatastoreObject, then, all required: "start_time"
// and "end_time" (signed 64-bit), "max_times_ws" (unsigned 16-bit: display
// limit per workspace), "max_display_time" and "min_interval" (unsigned
// 32-bit). A record without one of them fails to load with
// ZrRecordException "exchange of <key> failed with status <n>".
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>

#include "dsobject/zrdatastoreobject.h"

class ZrBulletinControl : public ZrDatastoreObject {
 public:
  static constexpr char kStartTimeField[] = "start_time";
  static constexpr char kEndTimeField[] = "end_time";
  static constexpr char kMaxTimesWsField[] = "max_times_ws";
  static constexpr char kMaxDisplayTimeField[] = "max_display_time";
  static constexpr char kMinIntervalField[] = "min_interval";

  // Every number 0.
  ZrBulletinControl() = default;
  ZrBulletinControl(const ZrBulletinControl&) = default;
  ZrBulletinControl& operator=(const ZrBulletinControl&) = default;
  ~ZrBulletinControl() override;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getStartTime() const { return m_startTime; }
  void setStartTime(int64_t seconds) { m_startTime = seconds; }
  int64_t getEndTime() const { return m_endTime; }
  void setEndTime(int64_t seconds) { m_endTime = seconds; }
  uint16_t getMaxTimesWs() const { return m_maxTimesWs; }
  void setMaxTimesWs(uint16_t times) { m_maxTimesWs = times; }
  uint32_t getMaxDisplayTime() const { return m_maxDisplayTime; }
  void setMaxDisplayTime(uint32_t time) { m_maxDisplayTime = time; }
  uint32_t getMinInterval() const { return m_minInterval; }
  void setMinInterval(uint32_t interval) { m_minInterval = interval; }

 private:
  int64_t m_startTime = 0;
  int64_t m_endTime = 0;
  uint16_t m_maxTimesWs = 0;
  uint32_t m_maxDisplayTime = 0;
  uint32_t m_minInterval = 0;
};
