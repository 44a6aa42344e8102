#pragma once
// The catalogue of the sync engine's stop points: one static ZrStopPointId
// per stop point, registered during static initialisation in the order in
// which "List all" reports them.
//
// A static library only links the objects that something names, so the id
// manager names zrStopPointCatalogueSize and thereby brings the catalogue in.

#include <cstddef>

// The number of stop points in the catalogue (51).
size_t zrStopPointCatalogueSize();
