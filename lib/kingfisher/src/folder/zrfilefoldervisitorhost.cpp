#include "folder/zrfilefoldervisitorhost.h"

ZrFileFolderVisitor::~ZrFileFolderVisitor() = default;
void ZrFileFolderVisitor::visitRootFolder(ZrRootFolder& /*rootFolder*/) {}
void ZrFileFolderVisitor::visitFolder(ZrFolder& /*folder*/) {}

ZrFileFolderVisitorHost::~ZrFileFolderVisitorHost() = default;
