#pragma once
// The message table's order. Every message is in the one table, searched in order.
#define ERROR_MESSAGE_ORDER_ALL "50" // the whole message table
