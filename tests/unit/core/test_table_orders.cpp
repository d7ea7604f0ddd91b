// Every entry of the ordered tables sits at the order its name has in the Parts' lists:
// a mistyped order silently changes which driver binds first or which command a name
// finds, so each entry's order (kept beside it in the host build) is compared with the
// name it carries, and no table holds two entries at one order. Orders "00" and from
// "90" on belong to test records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <set>
#include <string>
#include <vector>
#include "core/console.h"
#include "core/device.h"
#include "core/image.h"
#include "core/init.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/timer.h"
#include "drivers/bus/eisa/eisa.h"
#include "drivers/bus/isa/isa.h"
#include "drivers/bus/isa/isapnp.h"
#include "drivers/bus/mca/mca.h"
#include "drivers/bus/pci/pci.h"
#include "efi/drivers/model.h"
#include "efi/env.h"
#include "net/arp.h"
#include "net/eapol.h"
#include "net/ifmgmt.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/proto/http.h"
#include "net/proto/san/acpi.h"
#include "net/resolv.h"
#include "net/tcpip.h"
#include "shell/command.h"

using namespace tarn;

namespace {

// Records from this order up are left out of the list, presence and duplicate checks, so a test
// can add its own to a real table.
constexpr int FIRST_TEST_ORDER = 90;

struct placed {
	int order;
	std::string name;
};

// The entries of a table with the order each took, in table order.
template <typename Entries, typename Orders, typename Name>
std::vector<placed> placed_entries(Entries entries, Orders orders, Name name) {
	std::vector<placed> out;
	// Entries and order tags are two separate sequences matched only by position, so one missing
	// tag would give each later entry the order of its neighbour.
	EXPECT_EQ(entries.size(), orders.size()) << "one tag per entry";
	auto order = orders.begin();
	for (auto& e : entries) {
		// The size check above does not end the function, so with too few tags the walk has to
		// stop before the iterator passes the end.
		if (order == orders.end())
			break;
		// The name function may return null, from which a std::string must not be built. The empty
		// name used instead can still be matched by an empty string in a list.
		const char* n = name(e);
		// The tags are text and read as decimal, so "08" is 8. The iterator moves on once per
		// entry, keeping the two sequences in step.
		out.push_back({atoi(*order++), n ? n : ""});
	}
	return out;
}

// Orders count from 1: an entry at order 2 must carry list[1]. Only entries that are present are
// checked, so a listed name without an entry passes; the callers add their own checks for that
// where it matters.
void expect_list_order(const std::vector<placed>& entries, const std::vector<std::string>& list) {
	for (auto& e : entries) {
		if (e.order >= FIRST_TEST_ORDER)
			continue;
		// Returns from this function before the index below could leave the list. Order 0 fails
		// here too, so a test record in a table checked this way has to use the high orders.
		ASSERT_TRUE(e.order >= 1 && size_t(e.order) <= list.size()) << e.name << " at " << e.order;
		EXPECT_EQ(e.name, list[e.order - 1]) << "order " << e.order;
	}
}

} // namespace

TEST(table_orders, pci_drivers_sit_where_the_list_names_them) {
	// The records by their first id's name; the SiS ISA bridge record has none.
	const std::vector<std::string> list = {"3c590",       "3c556",
					       "amd8111e",    "mt25218",
					       "ath5210e",    "ar5416",
					       "atl1e_26",    "BCM4401",
					       "bnx2-5706",   "davicom9100",
					       "dmfe9100",    "id1029",
					       "ena-vf",      "epic100",
					       "falcon",      "exanic-old",
					       "nForce",      "ConnectIB",
					       "mt25408",     "hvm",
					       "ip1000a",     "igbvf",
					       "dh8900cc",    "82599-kx4",
					       "x710-sfp",    "xl710-vf",
					       "82599-vf",    "jme",
					       "iba7220",     "myri10ge",
					       "mtd800",      "dp83815",
					       "rtl8029",     "pcnet32",
					       "nx",          "pnic",
					       "prism2_pci",  "ma301",
					       "iba7322",     "clone8169",
					       "dlink-530tx", "rtl8180",
					       "rtl8185",     "SFC9120",
					       "sis190",      "",
					       "sis900",      "skel",
					       "3C940",       "sk9sxx",
					       "sundance",    "14e4-1644",
					       "thunder-bgx", "thunder-pf",
					       "netel10",     "dc21040",
					       "vt6122",      "virtio-net",
					       "vmxnet3",     "vxge-x3100",
					       "winbond840"};
	// A name dropped from or added to the list shifts all later ones. Checking the count first
	// reports that as one failure instead of a mismatch for each driver behind it.
	ASSERT_EQ(list.size(), 61u);
	// A record without ids has no name to show, so it gives null and ends up as the empty name,
	// which stands at place 46 of the list.
	auto entries = placed_entries(TARN_TABLE(pci_drivers), TARN_TABLE_ORDERS(pci_drivers),
				      [](const pci_driver& d) { return d.id_count ? d.ids[0].name : nullptr; });
	expect_list_order(entries, list);
	// Drivers known to be built, so that the walk cannot pass by finding nothing; a new
	// driver needs no line here, its order is checked by the walk above.
	std::set<std::string> real;
	// Test records are left out, so none of them can stand in for a driver that is missing.
	for (auto& e : entries)
		if (e.order < FIRST_TEST_ORDER)
			real.insert(e.name);
	// Only a part of the 61 listed names. The empty one stands for the bridge record without ids,
	// which has to be present as well.
	for (const char* name :
	     {"3c590",     "3c556",     "amd8111e",    "atl1e_26", "BCM4401",   "davicom9100", "id1029",
	      "ena-vf",    "epic100",   "nForce",      "hvm",      "ip1000a",   "igbvf",       "dh8900cc",
	      "82599-kx4", "82599-vf",  "jme",         "mtd800",   "dp83815",   "rtl8029",     "pcnet32",
	      "pnic",      "clone8169", "dlink-530tx", "sis190",   "",          "skel",        "sundance",
	      "dc21040",   "vt6122",    "virtio-net",  "vmxnet3",  "winbond840"})
		EXPECT_TRUE(real.count(name)) << "PCI record \"" << name << "\" missing";
}

TEST(table_orders, commands_sit_where_the_list_names_them) {
	const std::vector<std::string> list = {
		"config",   "cpuid",     "dhcp",    "pxebs",   "ifopen", "ifclose",   "ifstat",  "ifconf",
		"imgfetch", "module",    "initrd",  "kernel",  "chain",  "imgselect", "imgload", "imgargs",
		"imgexec",  "boot",      "imgstat", "imgfree", "login",  "menu",      "item",    "choose",
		"show",     "set",       "clear",   "read",    "inc",    "reboot",    "route",   "sanhook",
		"sanboot",  "sanunhook", "prompt",  "goto",    "shell",  "help",      "sync",    "autoboot",
		"sleep",    "iseq",      "isset",   "exit",    "echo",   "ibstat",    "iwstat",  "iwlist"};
	// Guards the positions in the list in the same way as for the PCI drivers.
	ASSERT_EQ(list.size(), 48u);
	auto entries = placed_entries(TARN_TABLE(commands), TARN_TABLE_ORDERS(commands),
				      [](const command& c) { return c.name; });
	expect_list_order(entries, list);
	// The order check passes on an empty table, so this sets a lower bound. It is below the 48
	// listed names, so a few commands may be absent; test records count towards it as well.
	EXPECT_GE(entries.size(), 45u);
}

TEST(table_orders, other_named_tables_sit_where_their_lists_name_them) {
	// This table holds pointers to its devices, unlike the others here, so the name function takes
	// a pointer.
	expect_list_order(placed_entries(TARN_TABLE(root_devices), TARN_TABLE_ORDERS(root_devices),
					 [](root_device* r) { return r->dev.name; }),
			  {"3c509", "EFI", "EISA", "Hyper-V", "ISA", "ISAPnP", "MCA", "PCI"});
	auto isa = placed_entries(TARN_TABLE(isa_drivers), TARN_TABLE_ORDERS(isa_drivers),
				  [](const isa_driver& d) { return d.name; });
	expect_list_order(isa, {"cs89x0", "eepro", "ne", "SMC9000"});
	// Exactly one entry for each listed name is expected. A test record added to this table would
	// change the count, even though the order check skips it.
	EXPECT_EQ(isa.size(), 4u);
	expect_list_order(placed_entries(TARN_TABLE(startup_entries), TARN_TABLE_ORDERS(startup_entries),
					 [](const startup_entry& s) { return s.name; }),
			  {"heap", "efi_tick", "devices", "rbg", "tcp"});
	expect_list_order(placed_entries(TARN_TABLE(efi_drivers), TARN_TABLE_ORDERS(efi_drivers),
					 [](const efi_driver& d) { return d.name; }),
			  {"PCI", "NII", "SNP"});
	expect_list_order(placed_entries(TARN_TABLE(uri_openers), TARN_TABLE_ORDERS(uri_openers),
					 [](const uri_opener& o) { return o.scheme; }),
			  {"file", "http", "iscsi", "tcp", "mtftp", "tftm", "tftp", "udp", "ib_srp", "aoe"});
	// The same sequence is spelled out in the setting type tests, which compare the whole table; a
	// new type has to be entered in both places.
	expect_list_order(placed_entries(TARN_TABLE(setting_types), TARN_TABLE_ORDERS(setting_types),
					 [](const setting_type& t) { return t.name; }),
			  {"dnssl", "busdevfn", "uuid", "base64", "hexraw", "hexhyp", "hex", "uint32", "uint16",
			   "uint8", "int32", "int16", "int8", "ipv6", "ipv4", "uristring", "string"});
	// An order here is a place in the whole list: "platform" is the 44th name, so its record must
	// sit at order 44. Putting a name in the middle means raising the order of each record behind
	// it.
	expect_list_order(placed_entries(TARN_TABLE(predefined_settings), TARN_TABLE_ORDERS(predefined_settings),
					 [](const setting& s) { return s.name; }),
			  {"busid",
			   "busloc",
			   "bustype",
			   "chip",
			   "hwaddr",
			   "ifname",
			   "mac",
			   "mtu",
			   "active-scan",
			   "key",
			   "ssid",
			   "gateway",
			   "ip",
			   "netmask",
			   "dns",
			   "dns6",
			   "dnssl",
			   "domain",
			   "filename",
			   "next-server",
			   "root-path",
			   "san-filename",
			   "initiator-iqn",
			   "keep-san",
			   "san-drive",
			   "san-retries",
			   "skip-san-boot",
			   "hostname",
			   "uuid",
			   "asset",
			   "board-serial",
			   "manufacturer",
			   "product",
			   "serial",
			   "user-class",
			   "vendor-class",
			   "password",
			   "username",
			   "reverse-password",
			   "reverse-username",
			   "buildarch",
			   "dhcp-server",
			   "errno",
			   "platform",
			   "priority",
			   "scriptlet",
			   "unixtime",
			   "version"});
}

// Two entries at one order come in whatever order the linker read their objects.
TEST(table_orders, no_two_entries_of_a_table_share_an_order) {
	// The table name is used only in the failure message; the orders alone decide.
	auto expect_distinct = [](const char* table, auto orders) {
		std::set<int> seen;
		for (const char* o : orders) {
			int order = atoi(o);
			// Test records may share an order with one another, so both of their ranges are
			// skipped.
			if (order == 0 || order >= FIRST_TEST_ORDER)
				continue;
			// insert reports false in `second` when the number is already in the set, so of two
			// records at order 12 the second one fails. The original tag text is printed, as it
			// stands in the source.
			EXPECT_TRUE(seen.insert(order).second) << table << " order " << o;
		}
	};
// A macro because the table's name is needed twice, as text for the message and as the bare name
// that TARN_TABLE_ORDERS takes.
#define EXPECT_DISTINCT(table) expect_distinct(#table, TARN_TABLE_ORDERS(table))
	// Each table is listed by hand, so a new ordered table is covered only once it has a line
	// here. For tables without a name list above, such as image_types, this is the only check of
	// their orders in this group.
	EXPECT_DISTINCT(acpi_models);
	EXPECT_DISTINCT(arp_net_protocols);
	EXPECT_DISTINCT(cache_discarders);
	EXPECT_DISTINCT(commands);
	EXPECT_DISTINCT(console_drivers);
	EXPECT_DISTINCT(eapol_handlers);
	EXPECT_DISTINCT(efi_config_tables);
	EXPECT_DISTINCT(efi_drivers);
	EXPECT_DISTINCT(efi_protocols);
	EXPECT_DISTINCT(efi_vetoes);
	EXPECT_DISTINCT(error_messages);
	EXPECT_DISTINCT(http_auth_schemes);
	EXPECT_DISTINCT(image_types);
	EXPECT_DISTINCT(eisa_drivers);
	EXPECT_DISTINCT(init_fns);
	EXPECT_DISTINCT(isa_drivers);
	EXPECT_DISTINCT(isapnp_drivers);
	EXPECT_DISTINCT(ll_protocols);
	EXPECT_DISTINCT(mca_drivers);
	EXPECT_DISTINCT(neighbour_discoveries);
	EXPECT_DISTINCT(net_device_configurators);
	EXPECT_DISTINCT(net_drivers);
	EXPECT_DISTINCT(net_protocols);
	// Tables with a name list are repeated here because two records with the same name at the same
	// order would both match the list.
	EXPECT_DISTINCT(pci_drivers);
	EXPECT_DISTINCT(permanent_processes);
	EXPECT_DISTINCT(predefined_settings);
	EXPECT_DISTINCT(quiescers);
	EXPECT_DISTINCT(resolvers);
	EXPECT_DISTINCT(root_devices);
	EXPECT_DISTINCT(routing_families);
	EXPECT_DISTINCT(setting_types);
	EXPECT_DISTINCT(settings_applicators);
	EXPECT_DISTINCT(sockaddr_families);
	EXPECT_DISTINCT(socket_openers);
	EXPECT_DISTINCT(startup_entries);
	EXPECT_DISTINCT(tcpip_net_protocols);
	EXPECT_DISTINCT(tcpip_protocols);
	EXPECT_DISTINCT(tick_sources);
	EXPECT_DISTINCT(uri_openers);
#undef EXPECT_DISTINCT
}
