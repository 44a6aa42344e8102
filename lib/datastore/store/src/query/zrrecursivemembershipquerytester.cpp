#include "query/zrrecursivemembershipquerytester.h"

ZrRecursiveMembershipQueryTester::~ZrRecursiveMembershipQueryTester() = default;
