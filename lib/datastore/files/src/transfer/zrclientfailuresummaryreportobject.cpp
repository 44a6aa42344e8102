#include "transfer/zrclientfailuresummaryreportobject.h"

#include "object/zrrecordaccess.h"

ZrClientFailureSummaryReportObject::SummaryInfo::~SummaryInfo() = default;

void ZrClientFailureSummaryReportObject::SummaryInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, "descr", m_description);
  exchangeInt32Field(ex, "count", m_count);
}

ZrClientFailureSummaryReportObject::~ZrClientFailureSummaryReportObject() = default;

void ZrClientFailureSummaryReportObject::exchange(ZrRecordExchange& ex) {
  ZrClientFailureReportObject::exchange(ex);
  exchangeInt64Field(ex, "summary_since", m_summarySince);
  exchangeObjectVectorField(ex, "summaries", m_summaries);
}
