#pragma once
// The socket openers' order: a socket goes to the first opener of its semantics.
#define SOCKET_OPENER_ORDER_STREAM "01" // stream: TCP
#define SOCKET_OPENER_ORDER_DGRAM "02"  // datagram: UDP
