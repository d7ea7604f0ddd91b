#pragma once
// The cache discarders' order: asked in turn when the heap is exhausted, until one frees
// something.
#define CACHE_DISCARDER_ORDER_NETDEV "01"    // deferred transmit buffers
#define CACHE_DISCARDER_ORDER_TCP "02"       // TCP
#define CACHE_DISCARDER_ORDER_IPOIB "03"     // IPoIB peers
#define CACHE_DISCARDER_ORDER_NEIGHBOUR "04" // the neighbour cache
