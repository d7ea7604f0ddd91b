// The 3c529 on Micro Channel: base and interrupt line from its POS registers, and an
// EEPROM product id that must be the adapter id itself.
#include "core/console.h"
#include "drivers/bus/mca/mca.h"
#include "drivers/net/3com/etherlink3.h"
#include "libc/stdio.h"

namespace tarn {

// Attaches a Micro Channel board to the shared EtherLink III code. The probe works out the I/O
// base and interrupt line from the adapter's POS bytes, then lets etherlink3_probe check the
// product id and set the board up.
constexpr uint16_t MCA_BASE = 0x200;
constexpr uint16_t MCA_BASE_MASK = 0xfc00;
constexpr uint8_t MCA_IRQ_MASK = 0x0f;
constexpr unsigned POS_BASE = 4, POS_IRQ = 5;

static int nic3c529_probe_body(legacy_nic* nic, mca_device* mca) {
	// The mask drops the low two bits of the POS byte: 0x17 gives 0x1700, masked to 0x1400, plus
	// 0x200 makes base 0x1600.
	uint16_t base = uint16_t(MCA_BASE + ((mca->pos[POS_BASE] << 8) & MCA_BASE_MASK));
	nic->ioaddr = base;
	nic->irqno = mca->pos[POS_IRQ] & MCA_IRQ_MASK;
	printf("3c529 board found on MCA at %#hx IRQ %d -", base, nic->irqno);
	// A mask of 0xffff compares the whole id, so each entry in the table matches only its own
	// board.
	return etherlink3_probe(nic, mca_adapter_id(mca), 0xffff);
}

static void nic3c529_disable(legacy_nic* nic, mca_device*) { etherlink3_disable(nic); }

static constexpr const legacy_driver* nic3c529_legacy =
	&legacy_driver_for<mca_device, mca_set_drvdata, mca_get_drvdata, nic3c529_probe_body, nic3c529_disable>;

static int nic3c529_probe(mca_device* mca) { return legacy_probe(mca, &mca->dev, nic3c529_legacy); }
static void nic3c529_remove(mca_device* mca) { legacy_remove(mca, nic3c529_legacy); }

static const mca_device_id nic3c529_ids[] = {
	{"3Com 3c529 EtherLink III (10base2)", 0x627c},   {"3Com 3c529 EtherLink III (10baseT)", 0x627d},
	{"3Com 3c529 EtherLink III (test mode)", 0x62db}, {"3Com 3c529 EtherLink III (TP or coax)", 0x62f6},
	{"3Com 3c529 EtherLink III (TP)", 0x62f7},
};

MCA_DRIVER("01")
nic3c529_driver = {
	.ids = nic3c529_ids,
	.id_count = TARN_ARRAY_SIZE(nic3c529_ids),
	.probe = nic3c529_probe,
	.remove = nic3c529_remove,
};

} // namespace tarn
