/*
 * Gives the ZrStorageTxn destructor its out-of-line, defaulted definition.
 */
#include "protocol/zrstoragetxn.h"

ZrStorageTxn::~ZrStorageTxn() = default;
