// Subnet-management client: the port's identity read through the HCA's local MADs.
#include "libc/string.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"

namespace tarn {

// Asks the HCA four questions through the driver's local MAD call and copies the answers into the
// ib_device. ib_smc_get builds each request and ib_smc_fetch runs the four in turn. Both entry
// points share that path, but only ib_smc_update then reports a link state change.
static int ib_smc_get(ib_device* ibdev, ib_local_mad_t local_mad, ib_mad* mad, uint16_t attr_id, uint32_t attr_mod) {
	memset(mad, 0, sizeof(*mad));
	ib_mad_init(mad, IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_MGMT_METHOD_GET, attr_id, attr_mod);
	return local_mad(ibdev, mad);
}

static int ib_smc_fetch(ib_device* ibdev, ib_local_mad_t local_mad) {
	ib_mad mad;
	// Points into the one buffer every query reuses. ib_smc_get clears it first, so each reply
	// must be copied out before the next request.
	const uint8_t* d = mad.bytes + SMP_DATA;
	int rc = ib_smc_get(ibdev, local_mad, &mad, IB_SMP_ATTR_NODE_INFO, 0);
	if (rc != 0)
		return rc;
	memcpy(ibdev->node_guid, d + 12, 8);

	rc = ib_smc_get(ibdev, local_mad, &mad, IB_SMP_ATTR_PORT_INFO, ibdev->port);
	if (rc != 0)
		return rc;
	memcpy(ibdev->gid.bytes, d + 8, 8);
	ibdev->lid = get_be16(d + 16);
	ibdev->sm_lid = get_be16(d + 18);
	ibdev->link_width_enabled = d[29];
	ibdev->link_width_supported = d[30];
	ibdev->link_width_active = d[31];
	// Two values share this byte: 0x12 gives state 2 and supported speed 1.
	ibdev->port_state = d[32] & 0xf;
	ibdev->link_speed_supported = d[32] >> 4;
	ibdev->link_speed_enabled = d[35] & 0xf;
	ibdev->link_speed_active = d[35] >> 4;
	ibdev->sm_sl = d[36] & 0xf;

	rc = ib_smc_get(ibdev, local_mad, &mad, IB_SMP_ATTR_GUID_INFO, 0);
	if (rc != 0)
		return rc;
	// Second half of the GID; the port info reply supplied the first eight bytes.
	memcpy(ibdev->gid.bytes + 8, d, 8);

	rc = ib_smc_get(ibdev, local_mad, &mad, IB_SMP_ATTR_PKEY_TABLE, 0);
	if (rc != 0)
		return rc;
	ibdev->pkey = get_be16(d);
	return 0;
}

int ib_smc_init(ib_device* ibdev, ib_local_mad_t local_mad) { return ib_smc_fetch(ibdev, local_mad); }

int ib_smc_update(ib_device* ibdev, ib_local_mad_t local_mad) {
	int rc = ib_smc_fetch(ibdev, local_mad);
	if (rc != 0)
		return rc;
	ib_link_state_changed(ibdev);
	return 0;
}

} // namespace tarn
