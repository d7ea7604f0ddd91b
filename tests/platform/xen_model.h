#pragma once
// A small Xen for host tests, behind the scripted hypervisor: the CPUID leaves, the
// hypercall page, memory_op add/remove-to-physmap into the platform device's window,
// xen_version, HVM parameters, grant-table set-up, event channels; a store answering
// read, write, directory and rm from a key tree over the shared ring; and a network
// back end for "device/vif/0" that follows the front end's state, reaches guest memory
// only through grant entries that permit it, and serves both rings.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/scripted_hypervisor.h"

namespace tarn::test {

struct xen_model {
	static constexpr uint32_t HYPERCALL_MSR = 0x40000200;
	static constexpr uint32_t STORE_PORT = 3;
	static constexpr uint32_t VIF_PORT = 9;
	static constexpr uint16_t BACKEND_DOMID = 0;
	static constexpr size_t WINDOW = 16 * 4096;

	scripted_hypervisor hv;
	pci_function_model fn;
	uint8_t* mapping;
	uint8_t* window;     // the platform device's BAR 1, below 4 GiB
	uint8_t* store_page; // the store ring
	uint8_t* shared_info = nullptr;
	uint8_t* grant_table = nullptr;
	uint32_t grant_frames = 1;
	uint32_t grant_version = 1;
	// add-to-physmap calls counted from 0 ; this one fails (-1: none).
	int fail_physmap_at = -1;
	unsigned physmap_calls = 0;
	std::map<uint64_t, std::pair<unsigned, uint64_t>> mapped; // gpfn: space, idx
	std::vector<uint64_t> removed;                            // gpfns, in order
	bool fail_extraversion = false;
	bool fail_query_size = false;
	bool store_silent = false; // takes requests and never answers
	// Request bytes the store takes from the ring each time the guest naps, before the
	// guest tells it (0: it reads only when told).
	unsigned store_reads_per_nap = 0;

	// The store.
	std::map<std::string, std::string> keys;
	std::vector<std::string> requests; // "<type> <key>" of each request
	// Replaces the next reply: type, and a length that need not match the payload.
	bool hostile_reply = false;
	uint32_t hostile_type = 0, hostile_len = 0;
	bool wrong_reply_id = false;

	// The back end.
	bool never_connect = false;
	bool hold_tx = false;
	unsigned backend_resets = 0; // times it went back to InitWait
	// Whether it moves the request events past what it consumed, asking to be woken.
	bool ask_for_events = true;
	std::vector<std::vector<uint8_t>> own_wire;
	std::vector<std::vector<uint8_t>>* wire = &own_wire; // frames it transmitted
	unsigned events_to_backend = 0;
	unsigned faults = 0; // guest memory the back end was refused

	explicit xen_model(uint32_t cpuid_base = 0x40000000);
	~xen_model();

	// The back end writes `frame` into the next posted receive buffer at `offset`, with
	// the status it reports (its length unless given); false with none posted.
	bool receive(const std::vector<uint8_t>& frame, uint16_t offset = 0, int status = -1000, int id = -1);
	// Transmit requests waiting are sent (when not held) and answered.
	void serve_tx(int status = 0, int id = -1);
	unsigned rx_posted() const;
	// The id of the `n`th receive request posted and not yet taken (n < rx_posted()).
	uint16_t rx_request_id(unsigned n) const;
	long hypercall(const scripted_hypervisor::call& c);

	std::string fe = "device/vif/0", be = "backend/vif/1/0";
	uint32_t rx_cons = 0, tx_cons = 0, rx_rsp = 0, tx_rsp = 0;
	uint8_t* grant_page(uint32_t ref, bool* ok);
	uint8_t* ring(const char* key) const;
	std::vector<uint8_t> store_taken; // request bytes read, not yet answered
	void store_take(unsigned most);
	void store_serve();
	void state_changed(const std::string& value);
	std::string store_dir(const std::string& path) const;
};

} // namespace tarn::test
