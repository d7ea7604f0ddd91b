// The Xen model of xen_model.h.
#include "tests/platform/xen_model.h"
#include <sys/mman.h>
#include <cstdlib>
#include <cstring>
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

namespace {
constexpr long XEN_EINVAL = -22, XEN_ENOSYS = -38, XEN_EPERM = -1;
// Copying through memcpy lets a field be read at an unaligned address, such as the 64-bit values
// inside hypercall arguments.
template <typename T> T get(const uint8_t* p) {
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}
template <typename T> void put(uint8_t* p, T v) { memcpy(p, &v, sizeof(v)); }
// Guest physical addresses are plain pointers here, because the driver and the model share one
// process.
uint8_t* at(uint64_t addr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr)); }
// Returns a reference into the shared page, so an assignment is at once visible to the driver;
// `off` must be a multiple of 4.
uint32_t& idx(uint8_t* page, size_t off) { return *reinterpret_cast<uint32_t*>(page + off); }
} // namespace

xen_model::xen_model(uint32_t cpuid_base) : fn(0x0300) {
	hv.set_signature(cpuid_base, "XenVMMXenVMM", cpuid_base + 5);
	hv.set_cpuid(cpuid_base + 2, 0, {1, HYPERCALL_MSR, 0, 0});
	hv.set_msr(HYPERCALL_MSR, 0);
	hv.page_msr = HYPERCALL_MSR;
	hv.on_hypercall = [this](const scripted_hypervisor::call& c) { return uint64_t(hypercall(c)); };
	// A BAR decodes an area aligned to its size.
	mapping = static_cast<uint8_t*>(
		mmap(nullptr, 2 * WINDOW, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
	// Adds the distance to the next multiple of WINDOW, which must be a power of two. With a 1 MiB
	// window and a mapping at 0x40030000 it adds 0xd0000, giving 0x40100000; mapping twice the
	// size leaves a whole window after that point.
	window = mapping + (-reinterpret_cast<uintptr_t>(mapping) & (WINDOW - 1));
	store_page = static_cast<uint8_t*>(aligned_alloc(4096, 4096));
	memset(store_page, 0, 4096);
	fn.set_ids(0x5853, 0x0001, 0xff8000);
	// The cast to 32 bits loses nothing because MAP_32BIT kept the mapping at a low address.
	fn.set_bar(1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)), WINDOW);
	fn.attach();
	keys["name"] = "guest";
	keys[fe + "/backend"] = be;
	keys[fe + "/backend-id"] = "0";
	keys[fe + "/mac"] = "00:16:3e:12:34:56";
	keys[be + "/state"] = "2";
	// Each nap of the virtual clock drains some request bytes, so a driver waiting for room in the
	// store ring makes progress. Replies still wait for the event on STORE_PORT.
	virtual_clock_on_nap(
		[](void* ctx) {
			auto* self = static_cast<xen_model*>(ctx);
			self->store_take(self->store_reads_per_nap);
		},
		this);
}

xen_model::~xen_model() {
	// The hook holds a pointer to this object, so it goes before anything it uses is freed.
	virtual_clock_on_nap(nullptr, nullptr);
	fn.detach();
	munmap(mapping, 2 * WINDOW);
	free(store_page);
}

long xen_model::hypercall(const scripted_hypervisor::call& c) {
	uint8_t* arg = at(c.a2);
	// Entries of the hypercall page are 32 bytes apart, so a call at offset 384 is number 12.
	switch (c.offset / 32) {
	case 12: // memory_op
		if (c.a1 == 7) {
			// The count before this call is compared, so 0 refuses the first call. Refused calls
			// count too, and a retry gets past.
			if (int(physmap_calls++) == fail_physmap_at)
				return XEN_EINVAL;
			unsigned space = get<uint32_t>(arg + 4);
			uint64_t i = get<uint64_t>(arg + 8), gpfn = get<uint64_t>(arg + 16);
			mapped[gpfn] = {space, i};
			// The address is the frame number times 4096. Of the grant table only frame 0 sets the
			// pointer; later frames are just recorded in `mapped`.
			if (space == 0)
				shared_info = at(gpfn * 4096), memset(shared_info, 0, 4096);
			else if (space == 1 && i == 0)
				grant_table = at(gpfn * 4096);
			return 0;
		}
		if (c.a1 == 15) {
			uint64_t gpfn = get<uint64_t>(arg + 8);
			removed.push_back(gpfn);
			mapped.erase(gpfn);
			return 0;
		}
		return XEN_ENOSYS;
	case 17: // xen_version
		if (c.a1 == 0)
			return 0x4000b;
		if (fail_extraversion)
			return XEN_EPERM;
		memcpy(arg, "-model", 7);
		return 0;
	case 34: // hvm_op get parameter
		if (c.a1 != 1)
			return XEN_ENOSYS;
		// Parameter 2 yields the port, any other index the store page's frame number, which is
		// exact because the page is 4096-aligned.
		put<uint64_t>(arg + 8, get<uint32_t>(arg + 4) == 2 ? STORE_PORT
								   : reinterpret_cast<uintptr_t>(store_page) / 4096);
		return 0;
	case 20: // grant_table_op
		if (c.a1 == 6 && fail_query_size)
			return XEN_EPERM;
		if (c.a1 == 6)
			put<uint32_t>(arg + 4, grant_frames), put<uint32_t>(arg + 8, 32), put<int16_t>(arg + 12, 0);
		else if (c.a1 == 10)
			put<uint32_t>(arg + 4, grant_version);
		return 0;
	case 32: // event_channel_op
		if (c.a1 == 6) {
			put<uint32_t>(arg + 4, VIF_PORT);
			return 0;
		}
		if (c.a1 == 4) {
			uint32_t port = get<uint32_t>(arg);
			// Served before the hypercall returns: when the driver's notification comes back, the
			// store reply or the transmit responses are already in the rings.
			if (port == STORE_PORT)
				store_serve();
			else if (port == VIF_PORT)
				events_to_backend++, serve_tx();
		}
		return 0;
	default:
		hypervisor_faults++;
		return XEN_ENOSYS;
	}
}

// ---- the store ---------------------------------------------------------------------------

std::string xen_model::store_dir(const std::string& path) const {
	// Lists direct children only, each once and NUL-terminated: for path "a", keys "a/b", "a/c/d"
	// and "a/c/e" give "b\0c\0". The slash in the prefix keeps "ab" out.
	std::string out;
	std::set<std::string> seen;
	for (const auto& [k, v] : keys) {
		if (k.compare(0, path.size() + 1, path + "/") != 0)
			continue;
		std::string child = k.substr(path.size() + 1);
		child = child.substr(0, child.find('/'));
		if (seen.insert(child).second)
			out += child + '\0';
	}
	return out;
}

void xen_model::store_take(unsigned most) {
	// The indexes run freely and are reduced modulo 1024 only on access. `cons` is a reference, so
	// each byte taken frees room the driver can see.
	uint32_t& cons = idx(store_page, 0x800);
	uint32_t prod = idx(store_page, 0x804);
	for (; cons != prod && most; cons++, most--)
		store_taken.push_back(store_page[cons % 1024]);
}

void xen_model::store_serve() {
	// Joins the rest of the ring to what naps already took. One notification handles one request,
	// which must be complete by then.
	store_take(~0u);
	std::vector<uint8_t> msg;
	msg.swap(store_taken);
	if (msg.size() < 16)
		return;
	uint32_t type = get<uint32_t>(&msg[0]), id = get<uint32_t>(&msg[4]), len = get<uint32_t>(&msg[12]);
	// The subtraction cannot wrap, since at least 16 bytes are known to be there.
	if (len > msg.size() - 16) {
		requests.push_back("short " + std::to_string(type));
		return;
	}
	std::string payload(msg.begin() + 16, msg.begin() + 16 + len);
	std::string key = payload.substr(0, payload.find('\0'));
	std::string value = payload.size() > key.size() ? payload.substr(key.size() + 1) : "";
	requests.push_back(std::to_string(type) + " " + key);
	if (store_silent)
		return;
	std::string reply;
	uint32_t rtype = type;
	if (type == 2 && keys.count(key))
		reply = keys[key];
	else if (type == 1 && !store_dir(key).empty())
		reply = store_dir(key);
	else if (type == 11) {
		keys[key] = value;
		reply = std::string("OK") + '\0';
		// Runs before the reply is written, so a driver that has its OK already finds the back
		// end's new state in the store.
		if (key == fe + "/state")
			state_changed(value);
	} else if (type == 13) {
		keys.erase(key);
		reply = std::string("OK") + '\0';
	} else
		rtype = 16, reply = std::string("ENOENT") + '\0';
	uint32_t rlen = uint32_t(reply.size());
	// Falsifies the header of one reply only; the body keeps its real bytes, so the announced
	// length may disagree with it.
	if (hostile_reply)
		rtype = hostile_type, rlen = hostile_len, hostile_reply = false;
	uint8_t header[16];
	put<uint32_t>(header, rtype);
	put<uint32_t>(header + 4, wrong_reply_id ? id + 1 : id);
	put<uint32_t>(header + 8, 0);
	put<uint32_t>(header + 12, rlen);
	uint32_t& rprod = idx(store_page, 0x80c);
	std::string out(reinterpret_cast<char*>(header), 16);
	out += reply;
	for (char ch : out)
		store_page[0x400 + rprod++ % 1024] = uint8_t(ch);
	// Sets the store port's pending bit: port 10, for example, would be bit 2 of byte 0x801.
	shared_info[0x800 + STORE_PORT / 8] |= uint8_t(1u << (STORE_PORT % 8));
}

// ---- the back end ------------------------------------------------------------------------

void xen_model::state_changed(const std::string& value) {
	// State "1" starts over with all ring indexes at zero, matching freshly set up rings. "4" is
	// followed only once both ring pages are granted; otherwise the back end's state stays as it
	// was.
	if (value == "6")
		keys[be + "/state"] = "6";
	else if (value == "1")
		keys[be + "/state"] = "2", backend_resets++, rx_cons = tx_cons = rx_rsp = tx_rsp = 0;
	else if (value == "4" && !never_connect && ring("tx-ring-ref") && ring("rx-ring-ref"))
		keys[be + "/state"] = "4";
}

// A granted page: only through an entry that permits the back end's domain.
uint8_t* xen_model::grant_page(uint32_t ref, bool* ok) {
	*ok = false;
	// A 4096-byte frame holds 512 entries of 8 bytes. References past 511 are looked up directly
	// after the first frame, so the frames must be contiguous.
	if (!grant_table || ref >= grant_frames * 512)
		return faults++, nullptr;
	uint8_t* e = grant_table + 8 * ref;
	if (!(get<uint16_t>(e) & 1) || get<uint16_t>(e + 2) != BACKEND_DOMID)
		return faults++, nullptr;
	*ok = true;
	return at(uint64_t(get<uint32_t>(e + 4)) * 4096);
}

uint8_t* xen_model::ring(const char* key) const {
	auto it = keys.find(fe + "/" + key);
	if (it == keys.end())
		return nullptr;
	bool ok;
	// The reference is decimal text and is checked afresh on every use, so a revoked grant or a
	// new reference takes effect at once.
	uint8_t* page = const_cast<xen_model*>(this)->grant_page(uint32_t(std::stoul(it->second)), &ok);
	return ok ? page : nullptr;
}

void xen_model::serve_tx(int status, int id) {
	uint8_t* tx = ring("tx-ring-ref");
	if (!tx || hold_tx || keys[be + "/state"] != "4")
		return;
	uint32_t prod = idx(tx, 0);
	// Slots repeat every 256 requests: index 258 is slot 2, at byte 64 + 24 = 88. Responses share
	// the slots, so each request is read into locals before its response is written.
	for (; tx_cons != prod; tx_cons++) {
		uint8_t* req = tx + 64 + (tx_cons % 256) * 12;
		bool ok;
		uint8_t* page = grant_page(get<uint32_t>(req), &ok);
		uint16_t off = get<uint16_t>(req + 4), size = get<uint16_t>(req + 10), rid = get<uint16_t>(req + 8);
		int16_t st = int16_t(status);
		// The sum is computed as int and cannot wrap: offset 4000 with size 200 gives 4200 and
		// status -1, and the page is not read.
		if (!ok || off + size > 4096)
			st = -1, faults++;
		else if (status == 0)
			wire->emplace_back(page + off, page + off + size);
		uint8_t* rsp = tx + 64 + (tx_rsp++ % 256) * 12;
		put<uint16_t>(rsp, id >= 0 ? uint16_t(id) : rid);
		put<int16_t>(rsp + 2, st);
	}
	// Published after the loop, once every response it covers is in place.
	idx(tx, 8) = tx_rsp;
	// Woken again by the next request.
	if (ask_for_events)
		idx(tx, 4) = tx_cons + 1;
}

unsigned xen_model::rx_posted() const {
	uint8_t* rx = ring("rx-ring-ref");
	// Unsigned subtraction keeps the count right when the producer index wraps past zero.
	return rx ? idx(rx, 0) - rx_cons : 0;
}

uint16_t xen_model::rx_request_id(unsigned n) const {
	// `n` counts from the next unused request, so it must be below rx_posted().
	return get<uint16_t>(ring("rx-ring-ref") + 64 + ((rx_cons + n) % 256) * 8);
}

bool xen_model::receive(const std::vector<uint8_t>& frame, uint16_t offset, int status, int id) {
	uint8_t* rx = ring("rx-ring-ref");
	if (!rx || keys[be + "/state"] != "4" || idx(rx, 0) == rx_cons)
		return false;
	uint8_t* req = rx + 64 + (rx_cons++ % 256) * 8;
	bool ok;
	uint8_t* page = grant_page(get<uint32_t>(req + 4), &ok);
	if (!ok)
		return false;
	// A frame that would run past the page is not copied at all, yet its response is still sent.
	size_t n = offset + frame.size() <= 4096 ? frame.size() : 0;
	memcpy(page + offset, frame.data(), n);
	uint8_t* rsp = rx + 64 + (rx_rsp++ % 256) * 8;
	put<uint16_t>(rsp, id >= 0 ? uint16_t(id) : get<uint16_t>(req));
	put<uint16_t>(rsp + 2, offset);
	put<uint16_t>(rsp + 4, 0);
	// -1000 selects the normal answer, the frame's length; any other status goes out as given.
	put<int16_t>(rsp + 6, int16_t(status == -1000 ? int(frame.size()) : status));
	idx(rx, 8) = rx_rsp;
	if (ask_for_events)
		idx(rx, 4) = rx_cons + 1;
	return true;
}

} // namespace tarn::test
