// Wire tests of HTTP against a server that misbehaves as servers in the field do
// (tests/wire/http_misbehaving.py, one case per run): each download through Tarn's own
// image download ends whole and byte for byte right, or refused with an error and no
// image registered, and a good download from the same server works afterwards. Tarn's
// host build runs on a TAP device in a namespace of its own. Needs root.
#include <spawn.h>
#include "tests/wire/wire_netns.h"
#include "core/image.h"
#include "core/list.h"
#include "core/process.h"
#include "core/timer.h"
#include "net/proto/http.h"
#include "tests/platform/tap_nic.h"
#include "tests/platform/virtual_clock.h"

namespace tarn {
namespace {

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x19};
constexpr unsigned PORT = 8080;
// The sizes of "/file" and "/good" in http_misbehaving.py.
constexpr size_t FILE_SIZE = 200000;
constexpr size_t GOOD_SIZE = 100000;
// A download that makes no progress for this long has failed.
constexpr unsigned long STALL = 20 * TICKS_PER_SEC;

enum outcome { WHOLE, REFUSED, EITHER };

struct misbehaviour {
	const char* name; // the server's case
	outcome expect;
	const char* credentials = nullptr;
};
void PrintTo(const misbehaviour& m, std::ostream* os) { *os << m.name; }

const misbehaviour cases[] = {
	{"length_over_body", REFUSED},
	{"body_over_length", EITHER},
	{"chunk_size_huge", REFUSED},
	{"chunk_size_overflow", REFUSED},
	{"chunk_size_negative", REFUSED},
	{"chunk_size_not_hex", REFUSED},
	{"interim_continue", WHOLE},
	{"interim_several", WHOLE},
	{"header_line_64k", REFUSED},
	{"redirect_loop", REFUSED},
	{"redirect_port_wrapped", REFUSED},
	{"digest_unterminated", REFUSED, "tarn:letmein"},
	{"digest_without_nonce", REFUSED, "tarn:letmein"},
	{"digest_garbage", REFUSED, "tarn:letmein"},
	{"close_mid_body", REFUSED},
	{"reset_mid_body", REFUSED},
	{"close_mid_chunk", REFUSED},
};

// Keeps the virtual clock on real time while Tarn's own wait loops run (their naps add
// nothing then), so that Tarn's timers and the server's agree.
struct real_clock {
	process proc;
	std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
	unsigned long ticks0 = currticks();

	static void step(real_clock* c) {
		using namespace std::chrono;
		auto real_ms = duration_cast<milliseconds>(steady_clock::now() - c->start).count();
		unsigned long want = c->ticks0 + static_cast<unsigned long>(real_ms) * TICKS_PER_SEC / 1000;
		if (currticks() < want)
			virtual_clock_advance(want - currticks());
		::usleep(20);
	}
};
const process_descriptor real_clock_desc = PROC_DESC(real_clock, proc, real_clock::step);

size_t registered_images() {
	size_t n = 0;
	for_each_image(img) {
		n++;
	}
	return n;
}

struct WireHttpMisbehaving : testing::TestWithParam<misbehaviour> {
	tap_nic* tap = nullptr;
	pid_t server = -1;
	real_clock clock;

	void SetUp() override {
		if (!wire::inside())
			return;
		tap = wire::client_tap_up(tarn_mac);
		ASSERT_NE(tap, nullptr);
		virtual_clock_nap_step(0);
		process_init(&clock.proc, &real_clock_desc, nullptr);
	}
	void TearDown() override {
		if (!wire::inside())
			return;
		process_del(&clock.proc);
		virtual_clock_nap_step(1);
		// Idle keep-alive connections close with their time-out.
		virtual_clock_advance(HTTP_CONN_EXPIRY + 1);
		for (int i = 0; i < 64; i++)
			scheduler_step();
		if (tap)
			tap_nic_remove(tap);
		if (server > 0) {
			::kill(server, SIGTERM);
			::waitpid(server, nullptr, 0);
		}
	}

	static std::string server_ip() { return std::getenv("TARN_SERVER_IP"); }
	// The server's address with another last number: a second host on the same tap.
	static std::string second_host() {
		std::string ip = server_ip();
		return ip.substr(0, ip.rfind('.')) + ".3";
	}

	// Starts the server on both hosts and waits for its "ready".
	void start_server(const char* which) {
		std::string here = __FILE__;
		std::string script = here.substr(0, here.rfind('/')) + "/http_misbehaving.py";
		std::string add =
			"ip addr add " + second_host() + "/24 dev " + wire::shell_quote(std::getenv("TARN_TAP"));
		ASSERT_EQ(std::system(add.c_str()), 0);
		int fds[2];
		ASSERT_EQ(::pipe(fds), 0);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
		posix_spawn_file_actions_addclose(&actions, fds[0]);
		std::string port = std::to_string(PORT), ip = server_ip(), other = second_host();
		std::vector<std::string> argv = {"python3", script, which, port, ip, other};
		std::vector<char*> args;
		for (auto& a : argv)
			args.push_back(a.data());
		args.push_back(nullptr);
		int spawned = ::posix_spawnp(&server, "python3", &actions, nullptr, args.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
		::close(fds[1]);
		ASSERT_EQ(spawned, 0);
		bool ready = wire::read_first_line(fds[0], "ready");
		::close(fds[0]);
		ASSERT_TRUE(ready) << "the server did not start";
	}

	bool server_running() { return server > 0 && ::waitpid(server, nullptr, WNOHANG) == 0; }

	std::string url(const char* path, const char* credentials = nullptr) {
		std::string auth = credentials ? std::string(credentials) + "@" : "";
		return "http://" + auth + server_ip() + ":" + std::to_string(PORT) + path;
	}

	// Downloads as "imgfetch" does; the image's contents when it was registered.
	int download(const std::string& text, std::string* contents) {
		size_t before = registered_images();
		image* img = nullptr;
		int rc = image_download_string(text.c_str(), STALL, &img);
		if (rc != 0) {
			EXPECT_EQ(registered_images(), before) << text << ": an image was registered after an error";
			return rc;
		}
		EXPECT_EQ(registered_images(), before + 1) << text;
		*contents = std::string(static_cast<const char*>(img->data), img->len);
		unregister_image(img);
		return 0;
	}
};

TEST_P(WireHttpMisbehaving, DownloadIsWholeOrRefusedAndTheNextWorks) {
	RUN_INSIDE_FOR(120, "--no-dhcp");
	const misbehaviour& c = GetParam();
	start_server(c.name);
	auto start = std::chrono::steady_clock::now();
	std::string file;
	int rc = download(url("/file", c.credentials), &file);
	if (rc == 0) {
		EXPECT_TRUE(file == wire::pattern(FILE_SIZE)) << "a download that succeeded is not the file";
	}
	if (c.expect == WHOLE) {
		EXPECT_EQ(rc, 0) << strerror(rc);
	} else if (c.expect == REFUSED) {
		EXPECT_LT(rc, 0) << "a broken response taken as a file of " << file.size() << " bytes";
	}
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 15);
	// A refusal counts only when the server is still there to have caused it.
	ASSERT_TRUE(server_running());

	std::string good;
	int good_rc = download(url("/good"), &good);
	ASSERT_EQ(good_rc, 0) << strerror(good_rc) << " after " << strerror(rc);
	EXPECT_TRUE(good == wire::pattern(GOOD_SIZE));
}

INSTANTIATE_TEST_SUITE_P(Server, WireHttpMisbehaving, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<misbehaviour>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarn
