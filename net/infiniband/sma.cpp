// Subnet management agent: answers the subnet manager's queries about this port.
#include "core/settings.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/infiniband/mad.h"

namespace tarn {

int ib_create_sma(ib_device*, ib_mad_interface*) { return 0; }
void ib_destroy_sma(ib_device*, ib_mad_interface*) {}

void ib_sma_respond(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	mad->bytes[MAD_METHOD] = IB_MGMT_METHOD_GET_RESP;
	ib_mi_send(ibdev, mi, mad, av);
}

// Only Get and Set are answered (answering responses would let two agents ping-pong).
// Once the subnet manager's LID is known, a LID-routed Set is taken only from that LID;
// a directed-route one is always taken, since that is how a manager sweeps (and how a
// standby one that takes over first reaches the port), before any LID is trusted.
static bool ib_sma_request_ok(const ib_device* ibdev, const ib_mad* mad, const ib_address_vector* av, bool* set) {
	*set = mad->method() == IB_MGMT_METHOD_SET;
	if (mad->method() == IB_MGMT_METHOD_GET)
		return true;
	if (!*set)
		return false;
	if (mad->mgmt_class() == IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE)
		return true;
	return ibdev->sm_lid == 0 || (av && av->lid == ibdev->sm_lid);
}

// A block the port does not have: nothing stored, the status says the modifier is invalid.
static void ib_sma_refuse(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	memset(mad->data(SMP_DATA), 0, 64);
	mad->set_status(IB_MGMT_STATUS_INVALID_ATTR_VALUE);
	ib_sma_respond(ibdev, mi, mad, av);
}

static void ib_sma_node_info(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	bool set;
	if (!ib_sma_request_ok(ibdev, mad, av, &set))
		return;
	uint8_t* d = mad->data(SMP_DATA);
	memset(d, 0, 40);
	d[0] = 1; // base version
	d[1] = 1; // class version
	d[2] = 1; // channel adapter
	d[3] = static_cast<uint8_t>(ib_count_ports(ibdev));
	memcpy(d + 4, ibdev->node_guid, 8); // system image GUID
	memcpy(d + 12, ibdev->node_guid, 8);
	memcpy(d + 20, ibdev->gid.guid(), 8);
	put_be16(d + 28, 1); // partition capacity
	d[36] = static_cast<uint8_t>(ibdev->port);
	ib_sma_respond(ibdev, mi, mad, av);
}

static void ib_sma_node_desc(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	bool set;
	if (!ib_sma_request_ok(ibdev, mad, av, &set))
		return;
	char hostname[64];
	int len = settings_fetch_string(nullptr, &hostname_setting, hostname, sizeof(hostname));
	if (len < 0)
		hostname[0] = '\0';
	const uint8_t* g = ibdev->node_guid;
	auto* d = reinterpret_cast<char*>(mad->data(SMP_DATA));
	memset(d, 0, 64);
	snprintf(d, 64, "Tarn %s%s%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x (%s)", hostname, len >= 0 ? " " : "", g[0],
		 g[1], g[2], g[3], g[4], g[5], g[6], g[7], ibdev->dev ? ibdev->dev->name : "");
	ib_sma_respond(ibdev, mi, mad, av);
}

static void ib_sma_guid_info(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	bool set;
	if (!ib_sma_request_ok(ibdev, mad, av, &set))
		return;
	// One GUID: only block 0 (of eight GUIDs) exists.
	if (mad->attr_mod() != 0) {
		ib_sma_refuse(ibdev, mi, mad, av);
		return;
	}
	uint8_t* d = mad->data(SMP_DATA);
	memset(d, 0, 64);
	memcpy(d, ibdev->gid.guid(), 8);
	ib_sma_respond(ibdev, mi, mad, av);
}

static void ib_sma_port_info(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	bool set;
	if (!ib_sma_request_ok(ibdev, mad, av, &set))
		return;
	uint8_t* d = mad->data(SMP_DATA);
	if (set) {
		memcpy(ibdev->gid.bytes, d + 8, 8);
		ibdev->lid = get_be16(d + 16);
		ibdev->sm_lid = get_be16(d + 18);
		// 0 leaves a setting as it is; all ones (255, 15) asks for all the port supports.
		if (d[29])
			ibdev->link_width_enabled = d[29] == 0xff ? ibdev->link_width_supported : d[29];
		if (d[35] & 0xf)
			ibdev->link_speed_enabled = (d[35] & 0xf) == 0xf ? ibdev->link_speed_supported : d[35] & 0xf;
		ibdev->sm_sl = d[36] & 0xf;
		if (ib_set_port_info(ibdev, mad) != 0)
			mad->set_status(IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR);
	}
	memset(d, 0, 60);
	memcpy(d + 8, ibdev->gid.prefix(), 8);
	// The device keeps 0xffff for a LID not yet known; a port without one reports 0, since
	// the permissive LID is no base LID and a subnet manager refuses it as one.
	put_be16(d + 16, ibdev->lid == IB_LID_PERMISSIVE ? 0 : ibdev->lid);
	put_be16(d + 18, ibdev->sm_lid);
	d[28] = static_cast<uint8_t>(ibdev->port);
	d[29] = ibdev->link_width_enabled;
	d[30] = ibdev->link_width_supported;
	d[31] = ibdev->link_width_active;
	d[32] = static_cast<uint8_t>((ibdev->link_speed_supported << 4) | (ibdev->port_state & 0xf));
	d[33] = 0x22; // physical state and link-down default: polling
	d[35] = static_cast<uint8_t>((ibdev->link_speed_active << 4) | (ibdev->link_speed_enabled & 0xf));
	d[36] = static_cast<uint8_t>((4 << 4) | (ibdev->sm_sl & 0xf)); // neighbour MTU 2048
	d[37] = 0x10;                                                  // VL capability: VL0
	d[41] = 0x04;                                                  // MTU capability 2048
	d[43] = 0x10;                                                  // operational VLs: 1
	d[50] = 1;                                                     // GUID capacity
	ib_sma_respond(ibdev, mi, mad, av);
}

static void ib_sma_pkey_table(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	bool set;
	if (!ib_sma_request_ok(ibdev, mad, av, &set))
		return;
	// One partition: only block 0 (of 32 keys) exists. The modifier's low 16 bits number
	// the block; the high ones name a switch's port.
	if ((mad->attr_mod() & 0xffff) != 0) {
		ib_sma_refuse(ibdev, mi, mad, av);
		return;
	}
	uint8_t* d = mad->data(SMP_DATA);
	if (set) {
		ibdev->pkey = get_be16(d);
		if (ib_set_pkey_table(ibdev, mad) != 0)
			mad->set_status(IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR);
	}
	memset(d, 0, 64);
	put_be16(d, ibdev->pkey);
	ib_sma_respond(ibdev, mi, mad, av);
}

IB_MAD_AGENT(IB_MAD_AGENT_ORDER_SMA)
ib_sma_agents[] = {
	{.mgmt_class = IB_MGMT_CLASS_SUBN_LID_ROUTED,
	 .class_version = 1,
	 .attr_id = htons(IB_SMP_ATTR_NODE_INFO),
	 .handle = ib_sma_node_info},
	{.mgmt_class = IB_MGMT_CLASS_SUBN_LID_ROUTED,
	 .class_version = 1,
	 .attr_id = htons(IB_SMP_ATTR_NODE_DESC),
	 .handle = ib_sma_node_desc},
	{.mgmt_class = IB_MGMT_CLASS_SUBN_LID_ROUTED,
	 .class_version = 1,
	 .attr_id = htons(IB_SMP_ATTR_GUID_INFO),
	 .handle = ib_sma_guid_info},
	{.mgmt_class = IB_MGMT_CLASS_SUBN_LID_ROUTED,
	 .class_version = 1,
	 .attr_id = htons(IB_SMP_ATTR_PORT_INFO),
	 .handle = ib_sma_port_info},
	{.mgmt_class = IB_MGMT_CLASS_SUBN_LID_ROUTED,
	 .class_version = 1,
	 .attr_id = htons(IB_SMP_ATTR_PKEY_TABLE),
	 .handle = ib_sma_pkey_table},
};

} // namespace tarn
