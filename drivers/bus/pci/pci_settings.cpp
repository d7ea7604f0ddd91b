// The read-only "pci" settings block at the root. Bytes are given most significant
// first, so a register reads as the number it holds.
#include "drivers/bus/pci/pci_settings.h"
#include "core/init.h"
#include "drivers/bus/pci/pci.h"

namespace tarn {

const settings_scope pci_settings_scope = {};

static int pci_settings_applies(settings*, const setting* s) { return s->scope == &pci_settings_scope; }

static int pci_settings_fetch(settings*, setting* s, void* data, size_t len) {
	// The function is not probed: one that is absent reads as all ones.
	pci_device pci{};
	pci.busdevfn = uint32_t(s->tag >> 16);
	unsigned int offset = (s->tag >> 8) & 0xff;
	unsigned int count = s->tag & 0xff;
	auto* bytes = static_cast<uint8_t*>(data);
	for (unsigned int i = 0; i < count && i < len; i++)
		pci_read_config_byte(&pci, offset + count - 1 - i, &bytes[i]);
	if (!s->type)
		s->type = &setting_type_hexraw;
	return int(count);
}

static const settings_operations pci_settings_operations = {
	.redirect = nullptr,
	.applies = pci_settings_applies,
	.store = nullptr,
	.fetch = pci_settings_fetch,
	.clear = nullptr,
};

static struct settings pci_settings = {
	.refcnt = nullptr,
	.name = "pci",
	.parent = nullptr,
	.siblings = LIST_HEAD_INIT(pci_settings.siblings),
	.children = LIST_HEAD_INIT(pci_settings.children),
	.op = &pci_settings_operations,
	.default_scope = &pci_settings_scope,
	.order = 0,
};

void pci_settings_init() { settings_register(&pci_settings, nullptr, "pci"); }

INIT_FN(INIT_ORDER_PCI_SETTINGS) pci_settings_init_fn = {pci_settings_init};

} // namespace tarn
