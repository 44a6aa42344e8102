#include "transfer/zrfilechanneloutcomes.h"

// Each path is the prefix followed by the outcome's word.
const ZrFileChannelOutcome kFileChannelStatusOutcomes[kFileChannelStatusCount] = {
    {0, L"/file_channel/success"},           {1, L"/file_channel/quota_error"}, {2, L"/file_channel/access_denied"},
    {3, L"/file_channel/invalid"},           {6, L"/file_channel/not_needed"},  {7, L"/file_channel/conflict"},
    {8, L"/file_channel/connection_closed"},
};

const ZrFileChannelOutcome kFileChannelReasonOutcomes[kFileChannelReasonCount] = {
    {10001, L"/file_channel/get_info_lookup/volume_error"},
    {10002, L"/file_channel/send_file_response/io_exception"},
    {10003, L"/file_channel/send_file_response/storage_exception"},
    {10004, L"/file_channel/storage_prefs_lookup/reconciliation_failure"},
    {10005, L"/file_channel/storage_prefs_lookup/storage_file_creation/exception"},
    {10006, L"/file_channel/storage_prefs_lookup/storage_file_creation/error"},
    {10007, L"/file_channel/storage_prefs_lookup/listener/volume_error"},
    {10008, L"/file_channel/get_file_request/canceled"},
    {10009, L"/file_channel/quota_lookup/listener/volume_error"},
    {10010, L"/file_channel/push_request/listener/volume_error"},
    {10011, L"/file_channel/set_present_on_server/listener/upload_interrupted"},
    {10012, L"/file_channel/set_present_on_server/listener/volume_error"},
    {10013, L"/file_channel/err_sys_temp_program_error"},
};

namespace {

const ZrFileChannelOutcome* findRow(int32_t code) {
  for (const ZrFileChannelOutcome& row : kFileChannelStatusOutcomes) {
    if (row.code == code) return &row;
  }
  for (const ZrFileChannelOutcome& row : kFileChannelReasonOutcomes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

const ZrFileChannelOutcome& zrFileChannelOutcome(int32_t code, std::optional<int32_t> alternative) {
  if (const ZrFileChannelOutcome* row = findRow(code)) return *row;
  if (alternative) {
    if (const ZrFileChannelOutcome* row = findRow(*alternative)) return *row;
  }
  return *findRow(kFileChannelCatchAllReason);
}
