#pragma once
// Boot firmware tables in ACPI: each SAN transport object carries a descriptor of one
// table model (sBFT, iBFT, aBFT); the SAN device layer collects the descriptors, and
// the firmware layer has every model build its table and hand it to an installer.
#include "core/interface.h"
#include "core/list.h"
#include "core/tables.h"
#include "net/proto/san/acpi_model_order.h"

namespace tarn {

// The standard ACPI table header, little-endian.
struct acpi_header {
	char signature[4];
	uint32_t length; // the whole table
	uint8_t revision;
	uint8_t checksum;
	char oem_id[6];
	char oem_table_id[8];
	uint32_t oem_revision;
	char creator_id[4];
	uint32_t creator_revision;
} __attribute__((packed));
static_assert(sizeof(acpi_header) == 36);

// Takes a finished table (acpi_header first); returns an error number.
using acpi_installer = int (*)(acpi_header* table);

struct acpi_descriptor;

struct acpi_model {
	list_head* descs; // the descriptors of this model's table, in the order added
	// 0 once the descriptor has all its table needs; an error (EAGAIN) while not yet.
	int (*complete)(acpi_descriptor* desc);
	int (*install)(acpi_installer installer);
};

TARN_TABLE_DECLARE(acpi_model, acpi_models);
#define ACPI_MODEL(order) TARN_TABLE_ENTRY(acpi_models, order)

// Embedded in its transport object, whose counter keeps it alive while listed.
struct acpi_descriptor {
	refcount* refcnt;
	const acpi_model* model;
	list_head list;
};

inline void acpi_init(acpi_descriptor* desc, const acpi_model* model, refcount* refcnt) {
	desc->refcnt = refcnt;
	desc->model = model;
	INIT_LIST_HEAD(&desc->list);
}

// The sum of the table's bytes, over the length in its header, modulo 256.
uint8_t acpi_checksum(const acpi_header* table);
// Adjusts the checksum byte so that the table sums to 0.
void acpi_fix_checksum(acpi_header* table);

// Generic operation: the destination's descriptor, or null when unhandled.
acpi_descriptor* acpi_describe(object_interface* intf);

// Takes a reference on the owner and appends the descriptor to its model's list.
void acpi_descriptor_add(acpi_descriptor* desc);
// Unlinks the descriptor and drops the reference.
void acpi_descriptor_remove(acpi_descriptor* desc);

// Has each model, in table order, install its table; the first error is returned.
int acpi_install_tables(acpi_installer installer);

} // namespace tarn
