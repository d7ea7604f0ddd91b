// The ibsim client: control and datagram sockets, and the transaction-id repair.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include "tests/wire/ibsim_link.h"
#include "net/infiniband/packet.h"

namespace tarn::wire {

// Exchanges fixed-size datagrams with ibsim over two abstract Unix sockets, one for control
// messages and one for management datagrams. connect() comes first: it binds both sockets and
// obtains the client number that later messages and the destination socket name depend on. After
// attach(), the fabric's observer hands the port's packets to forward(), which strips them to the
// bare MAD for ibsim, while poll() wraps what comes back in a new packet for the port. Both share
// tid_tops_, which keeps the transaction-id bits that ibsim overwrites.
static constexpr uint32_t CTL_MAGIC = 0xdeadbeef;
static constexpr uint32_t CTL_CONNECT = 1, CTL_DISCONNECT = 2, CTL_PORT_INFO = 8;

// Copies in host byte order; the control header uses this, while the datagram fields are
// big-endian.
static void put_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
static uint32_t get_le32(const uint8_t* p) {
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}
static uint64_t get_be64(const uint8_t* p) { return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4); }

// Abstract socket names carry a trailing NUL byte.

// Connects as `node` (a name from the topology file).
bool ibsim_link::connect(const std::string& sockname, const std::string& node) {
	name_ = sockname;
	id_ = static_cast<uint32_t>(::getpid());
	in_ = bound_socket("in");
	ctl_ = bound_socket("ctl");
	if (in_ < 0 || ctl_ < 0)
		return false;
	uint8_t data[64] = {};
	put_le32(data, id_);
	// At most 31 bytes go to offsets 12 to 42, so byte 43, the last of the 44 sent, stays zero and
	// ends the name.
	std::memcpy(data + 12, node.data(), node.size() < 31 ? node.size() : 31);
	uint8_t reply[80];
	if (!control(CTL_CONNECT, data, 44, reply))
		return false;
	client_ = get_le32(reply + 16);
	connected_ = true;
	return true;
}

// The port's LID and the subnet manager's, once the manager has configured it.
bool ibsim_link::port_info(uint16_t* lid, uint16_t* sm_lid) {
	uint8_t reply[80];
	if (!control(CTL_PORT_INFO, nullptr, 0, reply))
		return false;
	*lid = get_be16(reply + 16 + 16);
	*sm_lid = get_be16(reply + 16 + 18);
	return true;
}

// Answers a subnet-management query about the port through ibsim (for ib_smc_init).
int ibsim_link::local_mad(ib_mad* mad, uint16_t lid) {
	// A fresh low word marks this query. The answer is matched on that word alone, since ibsim
	// changes the top 16 bits; other datagrams that arrive during the wait are dropped.
	put_be32(mad->bytes + MAD_TID + 4, ++local_tid_);
	send_mad(lid, 0, 0, mad->bytes);
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
	while (std::chrono::steady_clock::now() < until) {
		uint8_t dgram[DGRAM_SIZE];
		if (!receive(dgram, 100))
			continue;
		if (get_be32(dgram + 16) == 0 && get_be32(dgram + DGRAM_HEADER + MAD_TID + 4) == local_tid_) {
			std::memcpy(mad->bytes, dgram + DGRAM_HEADER, IB_MAD_SIZE);
			return 0;
		}
	}
	return EINVAL_IB;
}

// Carries the port's management datagrams across ibsim from now on.
void ibsim_link::attach(sim::port* p) {
	port_ = p;
	sim::the_fabric().observer = [this](sim::port* from, const sim::bytes& pkt) { return forward(from, pkt); };
}

// Delivers what ibsim has routed to the port.
void ibsim_link::poll() {
	uint8_t dgram[DGRAM_SIZE];
	while (port_ && receive(dgram, 0)) {
		if (get_be32(dgram + 16) != 0 || get_be64(dgram + 24) > IB_MAD_SIZE)
			continue;
		uint8_t* mad = dgram + DGRAM_HEADER;
		// The low 48 bits survive ibsim and serve as the key: for id 0x123456789abcdef0 the key is
		// 0x56789abcdef0 and the value put back is 0x1234. An id not in the map passes unchanged.
		uint64_t low = (uint64_t(get_be16(mad + MAD_TID + 2)) << 32) | get_be32(mad + MAD_TID + 4);
		auto it = tid_tops_.find(low);
		if (it != tid_tops_.end())
			put_be16(mad + MAD_TID, it->second);
		uint32_t dqp = get_be32(dgram + 8) & 0xffffff;
		sim::bytes pkt = sim::ud_packet(port_->ibdev->lid, get_be16(dgram + 4), dqp, get_be32(dgram + 12),
						dqp == 1 ? IB_QKEY_GSI : 0, mad, IB_MAD_SIZE);
		sim::record(pkt);
		sim::deliver(port_, pkt);
	}
}

void ibsim_link::disconnect() {
	// Must precede the closing of ctl_, which carries the message; no reply is awaited.
	if (connected_)
		control(CTL_DISCONNECT, nullptr, 0, nullptr);
	connected_ = false;
	for (int* fd : {&in_, &ctl_}) {
		if (*fd >= 0)
			::close(*fd);
		*fd = -1;
	}
	if (port_)
		sim::the_fabric().observer = nullptr;
	port_ = nullptr;
}

static socklen_t address(const std::string& name, const std::string& suffix, sockaddr_un* sa) {
	std::memset(sa, 0, sizeof(*sa));
	sa->sun_family = AF_UNIX;
	std::string n = name + ":" + suffix;
	std::memcpy(sa->sun_path + 1, n.data(), n.size());
	// The length counts the leading NUL that makes the name abstract, and the trailing one:
	// "sim:ctl" gives 1 + 7 + 1 bytes after the family field.
	return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n.size() + 1);
}
int ibsim_link::bound_socket(const char* kind) {
	int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
	sockaddr_un sa;
	socklen_t len = address(name_, std::string(kind) + std::to_string(id_), &sa);
	if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}
bool ibsim_link::control(uint32_t type, const uint8_t* data, uint32_t len, uint8_t* reply) {
	// A 16-byte header and up to 64 bytes of payload, always sent whole; a reply buffer must hold
	// 80 bytes too.
	uint8_t msg[80] = {};
	put_le32(msg, CTL_MAGIC);
	// Until ibsim has assigned a client number, the process id stands in its place.
	put_le32(msg + 4, connected_ ? client_ : id_);
	put_le32(msg + 8, type);
	put_le32(msg + 12, len);
	if (data)
		std::memcpy(msg + 16, data, len);
	sockaddr_un sa;
	socklen_t salen = address(name_, "ctl", &sa);
	if (::sendto(ctl_, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&sa), salen) != sizeof(msg))
		return false;
	if (!reply)
		return true;
	pollfd pfd = {ctl_, POLLIN, 0};
	return ::poll(&pfd, 1, 2000) == 1 && ::recv(ctl_, reply, 80, 0) >= 16 && get_le32(reply) == CTL_MAGIC;
}
bool ibsim_link::receive(uint8_t* dgram, int timeout_ms) {
	pollfd pfd = {in_, POLLIN, 0};
	if (::poll(&pfd, 1, timeout_ms) != 1)
		return false;
	// False means a timeout or a short datagram; either ends the drain loop in poll().
	return ::recv(in_, dgram, DGRAM_SIZE, 0) == ssize_t(DGRAM_SIZE);
}
void ibsim_link::send_mad(uint16_t dlid, uint32_t dqp, uint32_t sqp, const uint8_t* mad) {
	uint8_t dgram[DGRAM_SIZE] = {};
	put_be16(dgram, dlid);
	put_be32(dgram + 8, dqp);
	put_be32(dgram + 12, sqp);
	put_be32(dgram + 28, IB_MAD_SIZE);
	std::memcpy(dgram + DGRAM_HEADER, mad, IB_MAD_SIZE);
	sockaddr_un sa;
	socklen_t salen = address(name_, "out" + std::to_string(client_), &sa);
	// ibsim's out socket is connected to our in socket, so only that one may send to it.
	::sendto(in_, dgram, sizeof(dgram), 0, reinterpret_cast<sockaddr*>(&sa), salen);
}
// A datagram of the port to QP0 or QP1 leaves for ibsim; anything else stays on the fabric.
bool ibsim_link::forward(sim::port* from, const sim::bytes& pkt) {
	if (from != port_ || pkt.size() < IB_LRH_LEN + IB_BTH_LEN + IB_DETH_LEN + IB_MAD_SIZE ||
	    (pkt[1] & 3) != IB_LNH_BTH)
		return false;
	// Byte 12 is 4 bytes into the BTH, after the 8-byte LRH; the mask drops the byte above the
	// 24-bit QP number.
	uint32_t dqp = get_be32(&pkt[12]) & 0xffffff;
	if (dqp > 1)
		return false;
	const uint8_t* mad = &pkt[IB_LRH_LEN + IB_BTH_LEN + IB_DETH_LEN];
	uint64_t low = (uint64_t(get_be16(mad + MAD_TID + 2)) << 32) | get_be32(mad + MAD_TID + 4);
	// Stored before sending, so that the answer finds its entry; a later request with the same low
	// bits replaces it.
	tid_tops_[low] = get_be16(mad + MAD_TID);
	send_mad(get_be16(&pkt[2]), dqp, get_be32(&pkt[24]) & 0xffffff, mad);
	return true;
}

} // namespace tarn::wire
