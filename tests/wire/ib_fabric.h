#pragma once
// The fabric of tests/wire/ib_fabric.py as a child process, with Tarn's ports cabled to it:
// ports of the simulated HCA (tests/platform/sim_fabric.h) or of a chip model, whose
// packets cross the fabric's packet socket whole. opensm and the diagnostic tools run on
// the fabric's own nodes through the simulator's preload library, and every wait keeps
// Tarn polling, since opensm's sweep and smpquery's questions are Tarn's to answer.
// Host-only.
#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>
#include "tests/platform/peers.h"
#include "tests/platform/sim_fabric.h"

// The fabric's peers, for TARN_NEED_PEER(IB_FABRIC_PEERS): opensm and the diagnostic
// tools, the simulator's preload library they run through, tshark reading the capture.
#define IB_FABRIC_PEERS "opensm", "smpquery", "saquery", "libumad2sim.so", "tshark"

namespace tarn::wire {

class ib_fabric {
public:
	ib_fabric() = default;
	ib_fabric(const ib_fabric&) = delete;
	ib_fabric& operator=(const ib_fabric&) = delete;
	~ib_fabric();

	// Starts the fabric on a JSON topology (see ib_fabric.py).
	bool start(const std::string& topology);
	// Cables `name` ("node/port" of an external node): packets that reach it go to
	// `receive`; send() puts the port's own on the cable. Returns the port's index.
	int attach(const std::string& name, std::function<void(const sim::bytes&)> receive);
	void send(int port, const sim::bytes& packet);
	// Cables a port of the simulated HCA: what it sends goes out on the fabric.
	int attach(const std::string& name, sim::port* p);
	// Shows `fn` every packet that reaches a cabled port, before the port takes it.
	void watch(int port, std::function<void(const sim::bytes&)> fn) { cables_[size_t(port)].watch = std::move(fn); }
	// Delivers what the fabric has sent to the ports.
	void poll();
	// Subnet-management packets (VL15) that reached a cabled port, and that it sent.
	unsigned smps_in(int port) const { return cables_[size_t(port)].smps_in; }
	unsigned smps_out(int port) const { return cables_[size_t(port)].smps_out; }
	// Runs Tarn with the fabric until `done` holds or `ms` of real time have passed.
	bool run(const std::function<bool()>& done, int ms);

	// opensm on the fabric node `node`, with the text of an options file, of a partitions
	// file and of the LIDs it is to give ports (its guid2lid cache: "0x<port GUID> <LID>
	// <LID>" and a blank line for each); empty: opensm's defaults. Each has its own cache and log.
	pid_t start_opensm(const std::string& node, const std::string& options = "", const std::string& partitions = "",
			   const std::string& guid2lid = "");
	void stop_opensm(pid_t pid);
	// Runs Tarn until opensm's log (of the last started) says the subnet is up.
	bool wait_subnet_up(int ms);
	std::string opensm_log() const;
	// A file in the last started opensm's cache folder (its subnet list, for one).
	std::string opensm_file(const std::string& name) const;
	// A diagnostic command ("smpquery nodedesc 2": a peer and its arguments) run on `node`
	// to its end, while Tarn is polled; its output.
	std::string query(const std::string& node, const std::string& command, int ms = 20000);
	std::string log() const; // the fabric's
	// The lines of its log that report something it refused ("error ..."): a test fails on them.
	std::string errors() const;
	const std::string& pcap() const { return pcap_; }
	const std::string& dir() const { return dir_; }
	const std::string& sockname() const { return sockname_; }
	// The shell words that run a tool on `node` (through the preload library).
	std::string env(const std::string& node) const;

private:
	struct cable {
		std::string name;
		int fd;
		std::function<void(const sim::bytes&)> receive, watch;
		sim::port* sim = nullptr;
		unsigned smps_in = 0, smps_out = 0;
	};
	std::vector<cable> cables_;
	std::string dir_, sockname_, pcap_, osm_dir_;
	pid_t fabric_ = -1;
	std::vector<pid_t> opensm_;
	int opensm_count_ = 0;
	bool forward(sim::port* from, const sim::bytes& packet);
};

// Spawns `cmd` under /bin/sh; the child's pid.
pid_t spawn_shell(const std::string& cmd);
// Ends a child: TERM (twice, as opensm may need), then KILL.
void end_child(pid_t pid);
std::string read_file(const std::string& path);

} // namespace tarn::wire
