// The fabric's child process and its packet socket (see ib_fabric.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include "tests/wire/ib_fabric.h"
#include "core/process.h"
#include "core/timer.h"
#include "tests/platform/virtual_clock.h"

// Handed to posix_spawn so that children inherit the environment of the test.
extern char** environ;

namespace tarn::wire {

namespace {

// The path is fixed at compile time, so the source tree has to be in the same place when the tests
// run.
std::string script() {
	std::string here = __FILE__;
	return here.substr(0, here.rfind('/')) + "/ib_fabric.py";
}

// Fills in an abstract socket address: the first byte of sun_path stays NUL and the name follows
// it. The kernel compares such names over their whole length, so the returned length must be
// exact; a name of 5 bytes counts as 7 with the NUL on either side.
socklen_t abstract(const std::string& name, sockaddr_un* sa) {
	std::memset(sa, 0, sizeof(*sa));
	sa->sun_family = AF_UNIX;
	std::memcpy(sa->sun_path + 1, name.data(), name.size());
	// The simulator's names carry a trailing NUL byte.
	return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size() + 1);
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

} // namespace

// Returns the shell's pid without waiting, or -1 if it could not be started. A command that fails
// later shows only in its exit status. Callers put "exec" in the command so that the pid becomes
// that of the program and signals reach it.
pid_t spawn_shell(const std::string& cmd) {
	pid_t pid;
	const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
	if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
		return -1;
	return pid;
}

void end_child(pid_t pid) {
	// For kill(), 0 and -1 mean whole groups of processes, so a pid from a failed or absent start
	// must not get that far.
	if (pid <= 0)
		return;
	// Asks up to 20 times, looking every 20 ms for 200 ms after each SIGTERM, about 4 seconds in
	// all. After that SIGKILL cannot be ignored, and the blocking wait collects the child.
	for (int i = 0; i < 20; i++) {
		::kill(pid, SIGTERM);
		for (int j = 0; j < 10; j++) {
			if (::waitpid(pid, nullptr, WNOHANG) == pid)
				return;
			::usleep(20000);
		}
	}
	::kill(pid, SIGKILL);
	::waitpid(pid, nullptr, 0);
}

// A file that does not exist yet reads as empty, which lets callers poll for one that a child is
// about to write.
std::string read_file(const std::string& path) {
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// The opensm processes end before the fabric they talk to, and the directory goes last, once
// nothing writes to it. Setting TARN_KEEP_IB keeps the logs.
ib_fabric::~ib_fabric() {
	for (pid_t pid : opensm_)
		end_child(pid);
	for (auto& c : cables_)
		if (c.fd >= 0)
			::close(c.fd);
	// The observer holds a pointer to this object and must not outlive it.
	if (!cables_.empty())
		sim::the_fabric().observer = nullptr;
	end_child(fabric_);
	if (!dir_.empty() && !std::getenv("TARN_KEEP_IB")) {
		std::string rm = "rm -rf " + dir_;
		if (std::system(rm.c_str()) != 0)
			std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
	}
}

bool ib_fabric::start(const std::string& topology) {
	char tmpl[] = "/tmp/tarn-ib-XXXXXX";
	if (!::mkdtemp(tmpl))
		return false;
	dir_ = tmpl;
	// The pid and the six random characters of the directory name keep test runs that overlap from
	// sharing a socket.
	sockname_ = "tarn-ib-" + std::to_string(::getpid()) + "-" + dir_.substr(dir_.size() - 6);
	pcap_ = dir_ + "/fabric.pcap";
	write_file(dir_ + "/topology.json", topology);
	fabric_ = spawn_shell("exec /usr/bin/python3 " + script() + " --topology " + dir_ +
			      "/topology.json --sockname " + sockname_ + " --log " + dir_ + "/fabric.log --pcap " +
			      pcap_ + " >" + dir_ + "/fabric.out 2>&1");
	// Waits up to 300 times 50 ms, 15 seconds, for the script to print "ready". On failure the
	// process and directory are left to the destructor.
	for (int i = 0; i < 300; i++) {
		if (read_file(dir_ + "/fabric.out").find("ready") != std::string::npos)
			return true;
		::usleep(50000);
	}
	return false;
}

// Connects one more cable and returns its index, which send() takes as the port, or -1. The socket
// type keeps message boundaries, so one message is one packet; the first byte tells a greeting "H"
// from a packet "P".
int ib_fabric::attach(const std::string& name, std::function<void(const sim::bytes&)> receive) {
	int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
	sockaddr_un sa;
	socklen_t len = abstract(sockname_ + ":raw", &sa);
	if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
		if (fd >= 0)
			::close(fd);
		return -1;
	}
	cables_.push_back({name, fd, std::move(receive), nullptr});
	std::string hello = "H" + name;
	::send(fd, hello.data(), hello.size(), 0);
	return int(cables_.size() - 1);
}

void ib_fabric::send(int port, const sim::bytes& packet) {
	// The top four bits of the first byte are the virtual lane, and lane 15 carries subnet
	// management. A first byte of 0xf0 is therefore counted.
	if (!packet.empty() && packet[0] >> 4 == 15)
		cables_[size_t(port)].smps_out++;
	sim::bytes d(1, 'P');
	d.insert(d.end(), packet.begin(), packet.end());
	// The fabric never blocks on its clients, so waiting here for room is safe.
	::send(cables_[size_t(port)].fd, d.data(), d.size(), 0);
}

int ib_fabric::attach(const std::string& name, sim::port* p) {
	int i = attach(name, [p](const sim::bytes& pkt) { sim::deliver(p, pkt); });
	if (i < 0)
		return i;
	cables_[size_t(i)].sim = p;
	// One observer serves all cables, as forward() looks up the sending port; a later attach
	// merely sets it again.
	sim::the_fabric().observer = [this](sim::port* from, const sim::bytes& pkt) { return forward(from, pkt); };
	return i;
}

// A packet of a cabled port of the simulated HCA leaves by the fabric, not the simulation.
bool ib_fabric::forward(sim::port* from, const sim::bytes& pkt) {
	for (size_t i = 0; i < cables_.size(); i++) {
		if (cables_[i].sim == from) {
			send(int(i), pkt);
			return true;
		}
	}
	// False means no cable belongs to this port, so the packet stays with the simulation.
	return false;
}

// Takes what has arrived without blocking. The callbacks must not attach another cable, as that
// could move the elements this loop is walking over.
void ib_fabric::poll() {
	uint8_t buf[8192];
	for (auto& c : cables_) {
		// The limit keeps a busy cable from holding up the others; what is left waits for the next
		// call.
		for (int n = 0; n < 256; n++) {
			ssize_t len = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
			if (len <= 0)
				break;
			if (buf[0] != 'P' || len < 2)
				continue;
			if (buf[1] >> 4 == 15)
				c.smps_in++;
			sim::bytes pkt(buf + 1, buf + len);
			if (c.watch)
				c.watch(pkt);
			if (c.receive)
				c.receive(pkt);
		}
	}
}

// Drives the fabric, the clock and the scheduler until done() holds or ms of real time have
// passed. The condition is tested before the time, so one that already holds succeeds even with ms
// at 0.
bool ib_fabric::run(const std::function<bool()>& done, int ms) {
	auto start = std::chrono::steady_clock::now();
	unsigned long ticks0 = currticks();
	for (long i = 0;; i++) {
		poll();
		if (done())
			return true;
		auto elapsed = std::chrono::steady_clock::now() - start;
		long real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
		if (real_ms > ms)
			return false;
		// Tarn's clock follows real time, so its time-outs and opensm's agree.
		unsigned long want = ticks0 + static_cast<unsigned long>(real_ms) * TICKS_PER_SEC / 1000;
		// The clock only moves forward: other code may have advanced it past the target, and the
		// unsigned difference would then wrap.
		if (currticks() < want)
			virtual_clock_advance(want - currticks());
		for (int k = 0; k < 4; k++)
			scheduler_step();
		// Every eighth pass sleeps for up to 1 ms unless a packet arrives, which spares the
		// processor. Cables beyond the eighth do not wake it but are still read by poll().
		if (i % 8 == 7) {
			pollfd fds[8];
			size_t n = 0;
			for (auto& c : cables_)
				if (n < 8)
					fds[n++] = {c.fd, POLLIN, 0};
			::poll(fds, n, 1);
		}
	}
}

// Gives the start of a shell command, ending in an assignment, so the caller has to add a blank
// before the rest.
std::string ib_fabric::env(const std::string& node) const {
	return "cd " + dir_ + " && exec env IBSIM_SOCKNAME=" + sockname_ + " SIM_HOST=" + node +
	       " LD_PRELOAD=" + test::peer_path("libumad2sim.so");
}

// Each instance gets its own directory, osm1, osm2 and so on, with its files written before it
// starts. The log functions follow the instance started last. The pid is that of timeout, which
// passes SIGTERM on to opensm.
pid_t ib_fabric::start_opensm(const std::string& node, const std::string& options, const std::string& partitions,
			      const std::string& guid2lid) {
	std::string name = "osm" + std::to_string(++opensm_count_);
	std::string cache = dir_ + "/" + name;
	std::string mk = "mkdir -p " + cache;
	if (std::system(mk.c_str()) != 0)
		return -1;
	// Its log is read while it runs.
	std::string opts = "force_log_flush TRUE\n" + options;
	if (!partitions.empty()) {
		write_file(cache + "/partitions.conf", partitions);
		opts += "\npartition_config_file " + cache + "/partitions.conf\n";
	}
	write_file(cache + "/opensm.conf", opts);
	if (!guid2lid.empty())
		write_file(cache + "/guid2lid", guid2lid);
	osm_dir_ = cache;
	pid_t pid = spawn_shell(env(node) + " OSM_TMP_DIR=" + cache + " OSM_CACHE_DIR=" + cache + " timeout 600 " +
				test::peer_path("opensm") + " -F " + cache + "/opensm.conf -f " + cache +
				"/opensm.log -s 0 </dev/null >" + cache + "/opensm.out 2>&1");
	if (pid > 0)
		opensm_.push_back(pid);
	return pid;
}

void ib_fabric::stop_opensm(pid_t pid) {
	end_child(pid);
	// A pid already collected may be reused by the system, so the destructor must not signal it
	// again.
	std::erase(opensm_, pid);
}

bool ib_fabric::wait_subnet_up(int ms) {
	// Searches the whole log, so an earlier "SUBNET UP" satisfies a later call at once.
	return run([&] { return opensm_log().find("SUBNET UP") != std::string::npos; }, ms);
}

std::string ib_fabric::opensm_log() const { return opensm_file("opensm.log"); }

std::string ib_fabric::opensm_file(const std::string& name) const {
	// Before any start the directory is empty, and the path would otherwise point into the root
	// directory.
	return osm_dir_.empty() ? "" : read_file(osm_dir_ + "/" + name);
}

// Returns what the tool printed, errors included. It waits inside run() so that cabled ports keep
// answering while the tool works. The limit is cut to whole seconds, so 2500 gives 2, and run()
// allows two seconds more before the child is ended.
std::string ib_fabric::query(const std::string& node, const std::string& command, int ms) {
	std::string out = dir_ + "/query.out";
	::unlink(out.c_str());
	// The command's first word is the peer: run from where the lookup found it.
	size_t space = std::min(command.find(' '), command.size());
	std::string tool = test::peer_path(command.substr(0, space).c_str());
	pid_t pid = spawn_shell(env(node) + " timeout " + std::to_string(ms / 1000) + " " + tool +
				command.substr(space) + " >" + out + " 2>&1");
	int status;
	if (!run([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms + 2000))
		end_child(pid);
	return read_file(out);
}

std::string ib_fabric::log() const { return read_file(dir_ + "/fabric.log"); }

std::string ib_fabric::errors() const {
	std::stringstream all(log());
	std::string out, line;
	while (std::getline(all, line))
		if (line.rfind("error", 0) == 0)
			out += line + "\n";
	return out;
}

} // namespace tarn::wire
