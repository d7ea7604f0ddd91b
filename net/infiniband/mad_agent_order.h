#pragma once
// The MAD agents' order: an unsolicited MAD goes to the first agent that matches it;
// orders "90" to "99" are left to test agents.
#define IB_MAD_AGENT_ORDER_SMA "01" // the subnet management agent
#define IB_MAD_AGENT_ORDER_CM "02"  // the connection manager's ConnectReply and DisconnectRequest
