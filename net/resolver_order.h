#pragma once
// The resolvers' order: a name is tried with each in turn.
#define RESOLVER_ORDER_NUMERIC "01" // "NUMERIC"
#define RESOLVER_ORDER_DNS "02"     // "DNS"
