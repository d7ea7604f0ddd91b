// The 3c509 on EISA: the slot gives the I/O base, the rest is the shared board.
#include "drivers/bus/eisa/eisa.h"
#include "drivers/net/3com/etherlink3.h"

namespace tarn {

// Attaches an EISA board to the shared EtherLink III code. The probe takes the I/O base from the
// slot and enables the slot before etherlink3_probe touches the board's registers. The legacy
// wrapper ties this pair of routines to the bus probe and remove entry points.
static int nic3c509_eisa_probe_body(legacy_nic* nic, eisa_device* eisa) {
	nic->ioaddr = eisa->ioaddr;
	nic->irqno = 0;
	eisa_device_enabled(eisa, true);
	return etherlink3_probe(nic, EL3_PRODUCT_3C509, EL3_PRODUCT_MASK);
}

// Reverse of the probe: the board is shut down while its slot still answers, then the slot is
// disabled.
static void nic3c509_eisa_disable(legacy_nic* nic, eisa_device* eisa) {
	etherlink3_disable(nic);
	eisa_device_enabled(eisa, false);
}

static constexpr const legacy_driver* nic3c509_eisa_legacy =
	&legacy_driver_for<eisa_device, eisa_set_drvdata, eisa_get_drvdata, nic3c509_eisa_probe_body,
			   nic3c509_eisa_disable>;

static int nic3c509_eisa_probe(eisa_device* eisa) { return legacy_probe(eisa, &eisa->dev, nic3c509_eisa_legacy); }
static void nic3c509_eisa_remove(eisa_device* eisa) { legacy_remove(eisa, nic3c509_eisa_legacy); }

static const eisa_device_id nic3c509_eisa_ids[] = {
	{"3Com 3c509 EtherLink III (EISA)", 0x6d50, 0x9150},
};

EISA_DRIVER("01")
nic3c509_eisa_driver = {
	.ids = nic3c509_eisa_ids,
	.id_count = TARN_ARRAY_SIZE(nic3c509_eisa_ids),
	.probe = nic3c509_eisa_probe,
	.remove = nic3c509_eisa_remove,
};

} // namespace tarn
