#include <gtest/gtest.h>
#include <string.h>
#include "net/proto/san/acpi.h"

using namespace tarn;

namespace {

// A model of its own that builds a small table per listed descriptor, so install order,
// error propagation and descriptor references can be seen.
list_head test_descs = LIST_HEAD_INIT(test_descs);
int test_install_rc;
int test_tables_built;

int test_complete(acpi_descriptor*) { return 0; }
int test_install(acpi_installer installer) {
	list_for_each_entry(desc, &test_descs, acpi_descriptor, list) {
		struct {
			acpi_header hdr;
			uint8_t body[7];
		} __attribute__((packed)) table{};
		memcpy(table.hdr.signature, "TEST", 4);
		table.hdr.length = sizeof(table);
		table.hdr.revision = 1;
		memset(table.body, 0xa5, sizeof(table.body));
		if (int rc = installer(&table.hdr))
			return rc;
		test_tables_built++;
	}
	return test_install_rc;
}
ACPI_MODEL("99") test_model = {&test_descs, test_complete, test_install};

struct owner {
	refcount refcnt;
	acpi_descriptor desc;
};

uint8_t last_sum;
int installs;
int sum_installer(acpi_header* table) {
	acpi_fix_checksum(table);
	last_sum = acpi_checksum(table);
	installs++;
	return 0;
}
int refusing_installer(acpi_header*) { return -5; }

} // namespace

TEST(acpi, fixed_checksum_sums_to_zero_and_install_runs_each_descriptor) {
	owner o{};
	ref_init(&o.refcnt, ref_no_free);
	acpi_init(&o.desc, &test_model, &o.refcnt);
	acpi_descriptor_add(&o.desc);
	EXPECT_EQ(o.refcnt.count, 1); // the list's reference
	installs = test_tables_built = 0;
	last_sum = 0xff;
	EXPECT_EQ(acpi_install_tables(sum_installer), 0);
	EXPECT_EQ(installs, 1);
	EXPECT_EQ(last_sum, 0);

	// The installer's error stops the walk and is returned; so is a model's own.
	EXPECT_EQ(acpi_install_tables(refusing_installer), -5);
	test_install_rc = -7;
	EXPECT_EQ(acpi_install_tables(sum_installer), -7);
	test_install_rc = 0;

	acpi_descriptor_remove(&o.desc);
	EXPECT_TRUE(list_empty(&test_descs));
	EXPECT_EQ(o.refcnt.count, 0);
}

TEST(acpi, describe_without_a_handler_is_null) {
	object_interface intf;
	intf_init(&intf, &null_descriptor, nullptr);
	EXPECT_EQ(acpi_describe(&intf), nullptr);
}
