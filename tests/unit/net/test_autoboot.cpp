// The network commands and the boot flow over test devices: a configurator of the test's
// own stands in for DHCP and registers the answer's settings as a "dhcp" block.
#include <gtest/gtest.h>
#include <functional>
#include <set>
#include <string>
#include "tests/unit/net/ip_frames.h"
#include "core/uri.h"
#include "core/image.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "libc/string.h"
#include "net/autoboot.h"
#include "net/dhcp_pkt.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "shell/command.h"
#include "tests/platform/test_console.h"
#include "efi/expose/block.h"
#include "tests/unit/core/image_fixture.h"

namespace tarn {
namespace {
using namespace net_test;

// ---- the test's configurator ------------------------------------------------------------

struct answer_block {
	refcount refcnt;
	generic_settings generics;
};
std::vector<answer_block*> answers;
// What the next configuration stores; a non-zero result fails it instead.
std::function<void(settings* block)> answer;
int answer_rc;
std::set<net_device*> configurable;

answer_block* add_block(settings* parent, const char* name) {
	auto* b = static_cast<answer_block*>(zalloc(sizeof(answer_block)));
	ref_init(&b->refcnt, nullptr);
	generic_settings_init(&b->generics, &b->refcnt);
	EXPECT_EQ(settings_register(&b->generics.settings, parent, name), 0);
	answers.push_back(b);
	return b;
}

object_interface conf_job = {&null_interface, nullptr, &null_descriptor, &null_descriptor};

int testconf_applies(net_device* netdev) { return configurable.count(netdev) != 0; }

int testconf_start(object_interface* job, net_device* netdev) {
	if (answer_rc == 0 && answer)
		answer(&add_block(netdev_settings(netdev), DHCP_SETTINGS_NAME)->generics.settings);
	interface_plug_plug(&conf_job, job);
	interface_shutdown(&conf_job, answer_rc);
	return 0;
}

} // namespace

NET_DEVICE_CONFIGURATOR("99") testconf_configurator = {"testconf", testconf_applies, testconf_start};

namespace {

void store(settings* block, const setting& s, const char* text) {
	ASSERT_EQ(settings_store_formatted(block, &s, text), 0) << s.name;
}

struct Boot : netdev_fixture {
	void SetUp() override {
		test_console::reset();
		virtual_clock_set(1000000);
		answers.clear();
		answer = nullptr;
		answer_rc = 0;
		configurable.clear();
		clear_autoboot_filter();
		// An "exit" of an earlier test would end the first script here at once.
		shell_stop_state = 0;
	}
	// Without the console's carriage returns.
	std::string out() {
		std::string text = test_console::output();
		std::string plain;
		for (char c : text)
			if (c != '\r')
				plain += c;
		return plain;
	}
	int run(const char* line) {
		test_console::clear_output();
		std::string text = line;
		return system(text.data());
	}
	test_nic* configurable_nic(const uint8_t* mac = mac_a) {
		test_nic* nic = add(mac);
		configurable.insert(nic->netdev);
		return nic;
	}
	static void clear_answers() {
		for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
			settings_unregister(&(*it)->generics.settings);
			generic_settings_clear(&(*it)->generics.settings);
			ref_put(&(*it)->refcnt);
		}
		answers.clear();
	}
	void TearDown() override {
		clear_answers();
		// A device freed here may come back at the same address in a later test.
		configurable.clear();
		for (const setting* s : {&scriptlet_setting, &username_setting, &password_setting, &filename_setting})
			delete_setting(settings_root(), s);
		ipv4_del_miniroutes();
		clear_autoboot_filter();
		netdev_fixture::TearDown();
		test_console::reset();
		EXPECT_EQ(heap_check(), 0);
	}
};

// ---- commands ---------------------------------------------------------------------------

TEST_F(Boot, IfstatLinesAndUnknownNames) {
	test_nic* nic = add();
	nic->netdev->tx_stats.good = 3;
	netdev_record_stat(&nic->netdev->rx_stats, -0x1c000082);
	EXPECT_EQ(run("ifstat net0 nosuch"), -0x2c162087); // no such device
	std::string link = strerror(nic->netdev->link_rc);
	std::string slot = strerror(-0x1c000082);
	EXPECT_EQ(out(), "net0: 02:00:00:00:00:0a using test_nic on test (closed)\n"
			 "  [Link:down, TX:3 TXE:0 RX:0 RXE:1]\n"
			 "  [Link status: " +
				 link +
				 "]\n"
				 "  [RXE: 1 x \"" +
				 slot +
				 "\"]\n"
				 "\"nosuch\": no such network device\n");
	EXPECT_EQ(run("ifopen net0"), 0);
	EXPECT_TRUE(netdev_is_open(nic->netdev));
	EXPECT_EQ(run("ifstat"), 0);
	EXPECT_NE(out().find("(open)\n  [Link:up, TX:3"), std::string::npos) << out();
	EXPECT_EQ(run("ifclose"), 0);
	EXPECT_FALSE(netdev_is_open(nic->netdev));
}

TEST_F(Boot, IfconfStopsAtTheFirstSuccessAndClosesFailures) {
	EXPECT_EQ(run("ifconf -c testconf"), IFCOMMON_ENODEV);
	test_nic* bad = add(mac_a);
	bad->open_rc = -0x1c000082;
	test_nic* good = configurable_nic(mac_b);
	test_nic* third = configurable_nic(mac_peer);
	EXPECT_EQ(run("ifconf -c testconf"), 0);
	EXPECT_NE(out().find("Could not open net0: "), std::string::npos) << out();
	EXPECT_NE(out().find("Configuring [testconf] (net1 02:00:00:00:00:0b)... ok"), std::string::npos) << out();
	EXPECT_FALSE(netdev_is_open(bad->netdev));
	EXPECT_TRUE(netdev_is_open(good->netdev));
	EXPECT_FALSE(netdev_is_open(third->netdev)); // never tried

	// The named configurator's own result: a device it does not apply to, a failure.
	EXPECT_NE(run("dhcp -c testconf net0"), 0);
	answer_rc = -0x1c000082;
	EXPECT_EQ(run("dhcp -c testconf net1"), -0x1c000082);
	EXPECT_FALSE(netdev_is_open(good->netdev)); // closed on failure
}

TEST_F(Boot, RouteListing) {
	test_nic* nic = add();
	ASSERT_EQ(ipv4_add_miniroute(nic->netdev, ip(10, 0, 0, 5), ip(255, 255, 255, 0), ip(10, 0, 0, 1)), 0);
	EXPECT_EQ(run("route"), 0);
	EXPECT_EQ(out(), "net0: 10.0.0.5/255.255.255.0 gw 10.0.0.1 (inaccessible)\n");
	ASSERT_EQ(netdev_open(nic->netdev), 0);
	EXPECT_EQ(run("route"), 0);
	EXPECT_EQ(out(), "net0: 10.0.0.5/255.255.255.0 gw 10.0.0.1\n");
}

// ---- boot_main ----------------------------------------------------------------------------

TEST_F(Boot, EmbeddedImageRunsFirst) {
	image* img = make_test_image("embedded", "TESTIMG status=5");
	ASSERT_EQ(register_image(img), 0);
	test_console::clear_output();
	EXPECT_EQ(boot_main(nullptr), 5);
	EXPECT_EQ(out().find("Ctrl-B"), std::string::npos);
	EXPECT_NE(out().find("Features: DNS HTTP iSCSI TFTP SRP AoE EFI Menu\n"), std::string::npos);
	unregister_image(img);
	image_put(img);
}

TEST_F(Boot, CtrlBAndScriptlet) {
	test_console::type_char(2, 100);
	test_console::type("exit 3\n", 10);
	EXPECT_EQ(boot_main(nullptr), 3);
	EXPECT_NE(out().find("Tarn> "), std::string::npos);

	store(settings_root(), scriptlet_setting, "echo from-scriptlet && exit 4");
	test_console::clear_output();
	EXPECT_EQ(boot_main(nullptr), 4);
	EXPECT_NE(out().find("from-scriptlet"), std::string::npos);
}

TEST_F(Boot, EveryDeviceThroughTheFilterThenNoMore) {
	test_console::clear_output();
	EXPECT_EQ(boot_main(nullptr), BOOT_ENODEV);
	EXPECT_NE(out().find("No more network devices\n"), std::string::npos);

	test_nic* a = add(mac_a);
	test_nic* b = add(mac_b);
	a->open_rc = b->open_rc = -0x1c000082;
	test_console::clear_output();
	EXPECT_EQ(boot_main(nullptr), -0x1c000082);
	EXPECT_NE(out().find("Could not open net0"), std::string::npos);
	EXPECT_NE(out().find("Could not open net1"), std::string::npos);

	set_autoboot_ll_addr(mac_b, 6);
	test_console::clear_output();
	boot_main(nullptr);
	EXPECT_EQ(out().find("Could not open net0"), std::string::npos);
	EXPECT_NE(out().find("Could not open net1"), std::string::npos);
	// A named device is booted whatever the filter.
	test_console::clear_output();
	boot_main(a->netdev);
	EXPECT_NE(out().find("Could not open net0"), std::string::npos);
	EXPECT_EQ(out().find("No more network devices"), std::string::npos);
}

// A booted file that returns hands control back to the boot sequence with the registry
// empty and the heap whole: the next device boots, the shell is offered, commands work.
TEST_F(Boot, BootedFilesThatReturn) {
	test_image_sources = {{"script", "#!tarn\necho script ran\n"},
			      {"loader", "TESTIMG status=0"},
			      {"failing", "TESTIMG status=3"},
			      {"chain", "#!tarn\nchain --replace --autofree testimg:/loader\necho not reached\n"}};
	struct {
		const char* file;
		int rc;
		const char* after_each; // printed once the file is done with
	} cases[] = {
		{"script", 0, "\n"},
		{"loader", 0, "\n"},
		{"failing", 3, "Could not boot image: "},
		{"chain", 0, "\n"},
	};
	configurable_nic(mac_a);
	configurable_nic(mac_b);
	static const char* file;
	answer = [](settings* block) { store(block, filename_setting, (std::string("testimg:/") + file).c_str()); };
	for (auto& c : cases) {
		SCOPED_TRACE(c.file);
		file = c.file;
		clear_answers();
		test_image_log.clear();
		test_console::clear_output();
		EXPECT_EQ(boot_main(nullptr), c.rc);
		std::string text = out();
		size_t first = text.find("Configuring (net0 ");
		size_t second = text.find("Configuring (net1 ");
		size_t done = text.find("No more network devices\n");
		EXPECT_LT(first, second) << text;
		EXPECT_LT(second, done) << text;
		EXPECT_NE(text.find("Ctrl-B", done), std::string::npos) << "the shell is offered again";
		EXPECT_NE(text.find(c.after_each, first), std::string::npos) << text;
		EXPECT_EQ(text.find("not reached"), std::string::npos);
		if (std::string(c.file) == "script")
			EXPECT_NE(text.find("script ran\n", text.find("script ran\n") + 1), std::string::npos) << text;
		else
			EXPECT_EQ(test_image_log.size(), 2u) << text;
		EXPECT_TRUE(list_empty(&images)) << "each file is unregistered once it returns";
		EXPECT_EQ(heap_check(), 0);
		EXPECT_EQ(run("echo still here"), 0);
		EXPECT_EQ(out(), "still here\n");
	}
}

// ---- netboot ----------------------------------------------------------------------------

TEST_F(Boot, FilenameAndNextServerFromOneAnswer) {
	test_nic* nic = configurable_nic();
	// Another block's next-server is never combined with the answer's file.
	add_block(settings_root(), "other");
	store(&answers.back()->generics.settings, next_server_setting, "10.9.9.9");
	answer = [](settings* block) {
		store(block, filename_setting, "boot.efi");
		store(block, next_server_setting, "10.0.0.1");
	};
	uri* u = nullptr;
	test_console::clear_output();
	int rc = netboot(nic->netdev);
	EXPECT_NE(rc, 0); // nothing serves tftp here
	EXPECT_NE(out().find("Next server: 10.0.0.1\nFilename: boot.efi\n"), std::string::npos) << out();
	EXPECT_EQ(out().find("SAN device"), std::string::npos); // flags 7: no SAN disk touched
	u = fetch_next_server_and_filename(nullptr);
	ASSERT_NE(u, nullptr);
	char text[64];
	uri_format(u, text, sizeof(text));
	EXPECT_STREQ(text, "tftp://10.0.0.1/boot.efi");
	uri_put(u);

	// Without the answer's own next-server, a relative file has nowhere to come from.
	answer = [](settings* block) { store(block, filename_setting, "boot.efi"); };
	rc = netboot(nic->netdev);
	EXPECT_EQ(rc, BOOT_ENOENT_NOTHING);
	EXPECT_EQ(out().find("Next server: 10.9.9.9"), std::string::npos);
}

TEST_F(Boot, RootPaths) {
	test_nic* nic = configurable_nic();
	answer = [](settings* block) {
		store(block, filename_setting, "nosuch://10.0.0.1/x");
		store(block, root_path_setting, "foo:bar");
	};
	test_console::clear_output();
	netboot(nic->netdev);
	EXPECT_NE(out().find("Root path: foo:bar\nIgnoring unsupported root path\n"), std::string::npos) << out();
	EXPECT_EQ(out().find("SAN device"), std::string::npos);

	// Alone, it goes to the SAN layer unchanged, with every SAN step enabled.
	answer = [](settings* block) { store(block, root_path_setting, "foo:bar"); };
	test_console::clear_output();
	// No network device is exposed to the firmware here to build the disk's path from.
	EXPECT_EQ(netboot(nic->netdev), EFI_BLOCK_ENODEV_NETDEV);
	EXPECT_NE(out().find("Could not open SAN device: "), std::string::npos) << out();
	EXPECT_EQ(out().find("Ignoring"), std::string::npos);
}

TEST_F(Boot, PxeMenu) {
	test_nic* nic = configurable_nic();
	static uint8_t control;
	answer = [](settings* block) {
		store(block, vendor_class_setting, "PXEClient");
		setting menu = {nullptr, nullptr, &setting_type_hex, DHCP_PXE_BOOT_MENU, nullptr};
		setting discovery = {nullptr, nullptr, &setting_type_uint8, DHCP_PXE_DISCOVERY_CONTROL, nullptr};
		uint8_t item[] = {0x80, 0x00, 0x01, 'x'};
		ASSERT_EQ(settings_store(block, &menu, item, sizeof(item)), 0);
		ASSERT_EQ(settings_store(block, &discovery, &control, 1), 0);
		store(block, filename_setting, "nosuch://10.0.0.1/x");
	};
	control = 0;
	test_console::clear_output();
	EXPECT_EQ(netboot(nic->netdev), BOOT_ENOTSUP_PXE_MENU);
	EXPECT_NE(out().find("Booting from PXE menu\n"), std::string::npos);
	control = 8;
	test_console::clear_output();
	netboot(nic->netdev);
	EXPECT_EQ(out().find("Booting from PXE menu"), std::string::npos);
	EXPECT_NE(out().find("Filename: nosuch://10.0.0.1/x"), std::string::npos);
}

TEST_F(Boot, CredentialsStayOutOfDhcpTextsAndOutOfPrint) {
	test_nic* nic = configurable_nic();
	store(settings_root(), username_setting, "alice");
	store(settings_root(), password_setting, "s3cret");
	answer = [](settings* block) {
		store(block, filename_setting, "nosuch://${username}:${password}@10.0.0.1/${net0/mac}");
	};
	test_console::clear_output();
	netboot(nic->netdev);
	EXPECT_EQ(out().find("alice"), std::string::npos) << out();
	EXPECT_EQ(out().find("s3cret"), std::string::npos);
	EXPECT_NE(out().find("Filename: nosuch://:@10.0.0.1/02:00:00:00:00:0a"), std::string::npos) << out();

	// A file the user named may use them; the password is not shown.
	answer = nullptr;
	store(settings_root(), filename_setting, "http://${username}:${password}@10.0.0.1/x");
	test_console::clear_output();
	uri* u = fetch_next_server_and_filename(nullptr);
	ASSERT_NE(u, nullptr);
	EXPECT_STREQ(u->password, "s3cret");
	EXPECT_EQ(out(), "Filename: http://alice:***@10.0.0.1/x\n");
	uri_put(u);
}

TEST_F(Boot, AutobootCommandTriesEveryNamedDevice) {
	add(mac_a)->open_rc = -0x1c000082;
	add(mac_b)->open_rc = -0x1d000082;
	EXPECT_EQ(run("autoboot net1 net0"), -0x1c000082);
	size_t first = out().find("Could not open net1");
	EXPECT_NE(first, std::string::npos);
	EXPECT_GT(out().find("Could not open net0"), first);
	EXPECT_EQ(run("autoboot"), -0x1d000082);
}

} // namespace
} // namespace tarn
