// The scripted subnet administrator and the capture helpers of the InfiniBand tests.
#include "tests/unit/net/infiniband/ib_test.h"
#include "net/infiniband/path.h"

namespace tarn::ib_test {

// One instance serves the whole program, so a test's script and the counters persist until they
// are reset.
scripted_sa& sa() {
	static scripted_sa s;
	return s;
}

// Returns the management datagram inside a captured packet, or an empty result if the packet is
// too short or not a UD send. The first size check also makes the header reads below valid.
bytes mad_of(const bytes& packet) {
	if (packet.size() < IB_LRH_LEN + IB_BTH_LEN + IB_DETH_LEN + IB_MAD_SIZE)
		return {};
	// A global route header, when flagged in the low two bits of byte 1, pushes the later headers
	// back by its length.
	size_t off = IB_LRH_LEN + ((packet[1] & 3) == IB_LNH_GRH ? IB_GRH_LEN : 0);
	if (packet[off] != IB_OPCODE_UD_SEND || packet.size() < off + 20 + IB_MAD_SIZE)
		return {};
	off += IB_BTH_LEN + IB_DETH_LEN;
	return bytes(packet.begin() + long(off), packet.begin() + long(off + IB_MAD_SIZE));
}

std::vector<bytes> mads(uint8_t mgmt_class, uint16_t attr_id) {
	std::vector<bytes> out;
	for (auto& p : sim::the_fabric().packets) {
		bytes m = mad_of(p);
		if (!m.empty() && m[MAD_MGMT_CLASS] == mgmt_class && get_be16(&m[MAD_ATTR_ID]) == attr_id)
			out.push_back(m);
	}
	return out;
}

// Plays the subnet administrator: it edits the request in place and sends it back, so fields it
// doesn't set echo the request.
static void sa_answer(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	scripted_sa& s = sa();
	// Skipping responses keeps it from answering replies, and a silent script leaves the requester
	// waiting.
	if (ibdev != s.ibdev || (mad->method() & IB_MGMT_METHOD_RESPONSE) || s.silent)
		return;
	s.last_mask = (uint64_t(get_be32(mad->data(SA_COMP_MASK))) << 32) | get_be32(mad->data(SA_COMP_MASK + 4));
	uint8_t* rec = mad->data(SA_DATA);
	if (mad->attr_id() == IB_SA_ATTR_PATH_REC) {
		s.path_queries++;
		ib_gid dgid;
		memcpy(&dgid, rec + 8, 16);
		// Any prefix reaches the port with that GUID; no port means no path.
		ib_device* dest = nullptr;
		for (sim::port* p : sim::the_fabric().ports) {
			if (memcmp(p->ibdev->gid.guid(), dgid.guid(), 8) == 0)
				dest = p->ibdev;
		}
		// A scripted status takes precedence; otherwise the status depends on whether a port was
		// found.
		mad->set_status(s.path_status ? s.path_status : dest ? 0 : 0x0300);
		if (dest) {
			put_be16(rec + 40, s.path_dlid < 0 ? dest->lid : uint16_t(s.path_dlid));
			rec[53] = s.path_sl;
			// The selector fills the top two bits: selector 2 with rate 3 gives 0x83.
			rec[55] = static_cast<uint8_t>(s.path_rate_selector << 6 | s.path_rate);
		}
	} else if (mad->attr_id() == IB_SA_ATTR_MC_MEMBER_REC) {
		// Leaving a group is counted but gets no reply.
		if (mad->method() == IB_SA_METHOD_DELETE) {
			s.deletes++;
			return;
		} else {
			s.joins++;
			mad->set_status(s.join_status);
			put_be32(rec + 32, s.qkey);
			put_be16(rec + 36, s.mlid);
			if (s.join_rate >= 0)
				rec[42] = uint8_t(s.join_rate);
			if (s.join_sl_word >= 0)
				put_be32(rec + 44, uint32_t(s.join_sl_word));
		}
	} else {
		return;
	}
	mad->bytes[MAD_METHOD] = IB_MGMT_METHOD_GET_RESP;
	ib_mi_send(ibdev, mi, mad, av);
}

IB_MAD_AGENT("99")
sa_agents[] = {
	{.mgmt_class = IB_MGMT_CLASS_SUBN_ADM,
	 .class_version = 2,
	 .attr_id = htons(IB_SA_ATTR_PATH_REC),
	 .handle = sa_answer},
	{.mgmt_class = IB_MGMT_CLASS_SUBN_ADM,
	 .class_version = 2,
	 .attr_id = htons(IB_SA_ATTR_MC_MEMBER_REC),
	 .handle = sa_answer},
};

} // namespace tarn::ib_test
