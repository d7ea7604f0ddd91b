/*
 * Ties SAN transport objects to boot firmware tables: it finds an object's descriptor through its
 * interface, links it into its model's list, and runs the models' installers in turn until one
 * fails.
 */
#include "net/proto/san/acpi.h"

namespace tarn {

TARN_TABLE_DEFINE(acpi_models);

uint8_t acpi_checksum(const acpi_header* table) {
	const auto* bytes = reinterpret_cast<const uint8_t*>(table);
	uint8_t sum = 0;
	for (uint32_t i = 0; i < table->length; i++)
		sum = static_cast<uint8_t>(sum + bytes[i]);
	return sum;
}

void acpi_fix_checksum(acpi_header* table) {
	// With checksum 0x10 and a sum of 0x30 the byte becomes 0xe0, and the sum wraps to 0.
	table->checksum = static_cast<uint8_t>(table->checksum - acpi_checksum(table));
}

acpi_descriptor* acpi_describe(object_interface* intf) {
	object_interface* dest;
	auto op = intf_dest_op<&acpi_describe>(intf, &dest);
	acpi_descriptor* desc = op ? op(interface_object(dest)) : nullptr;
	interface_put(dest);
	return desc;
}

void acpi_descriptor_add(acpi_descriptor* desc) {
	ref_get(desc->refcnt);
	list_add_tail(&desc->list, desc->model->descs);
}

void acpi_descriptor_remove(acpi_descriptor* desc) {
	// Unlinked first, since dropping the reference may free the object holding the descriptor.
	list_del_init(&desc->list);
	ref_put(desc->refcnt);
}

int acpi_install_tables(acpi_installer installer) {
	for (const acpi_model& model : TARN_TABLE(acpi_models)) {
		if (int rc = model.install(installer))
			return rc;
	}
	return 0;
}

} // namespace tarn
