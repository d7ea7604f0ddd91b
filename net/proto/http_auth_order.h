#pragma once
// The HTTP authentication schemes' order. A later entry is preferred when a server
// offers both.
#define HTTP_AUTH_ORDER_BASIC "01"  // "Basic"
#define HTTP_AUTH_ORDER_DIGEST "02" // "Digest"
