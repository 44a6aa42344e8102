/*
 * A visitor that does not override visitCollection does nothing for collections.
 */
#include "collection/zrvisitorhost.h"

ZrVisitor::~ZrVisitor() = default;

void ZrVisitor::visitCollection(ZrCollection&) {}

ZrVisitorHost::~ZrVisitorHost() = default;
