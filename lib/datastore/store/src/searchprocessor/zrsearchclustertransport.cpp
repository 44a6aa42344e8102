#include "searchprocessor/zrsearchclustertransport.h"

ZrSearchClusterTransport::~ZrSearchClusterTransport() = default;
