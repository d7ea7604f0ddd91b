// The 3c515 on ISA Plug and Play. The board is recognised (its base echoed in the
// window-1 address register and the manufacturer id in its EEPROM) but has no set-up
// of its own here, so even a recognised board is reported as not found.
#include "core/timer.h"
#include "drivers/bus/isa/isapnp.h"
#include "drivers/net/3com/etherlink3.h"

namespace tarn {

// Its registers sit 0x2000 above the base.
constexpr unsigned C515_BASE_CHECK = 0x2002;
constexpr uint16_t C515_BASE_CHECK_MASK = 0x01f0;
constexpr unsigned C515_EEPROM_CMD = 0x200a;
constexpr unsigned C515_EEPROM_DATA = 0x200c;
constexpr uint16_t C515_EEPROM_BUSY = 0x0200;
constexpr unsigned long C515_EEPROM_TICKS = 5;

static int nic3c515_probe_body(legacy_nic* nic, isapnp_device* isapnp) {
	nic->ioaddr = isapnp->ioaddr;
	nic->irqno = isapnp->irqno;
	isapnp_device_activation(isapnp, 1);
	io_window regs = io_window::port(isapnp->ioaddr, C515_EEPROM_DATA + 2);
	if (!((regs.read16(C515_BASE_CHECK) ^ isapnp->ioaddr) & C515_BASE_CHECK_MASK)) {
		regs.write16(C515_EEPROM_CMD, uint16_t(EL3_EEPROM_READ | EL3_EEPROM_MANUFACTURER));
		unsigned long start = currticks();
		while ((regs.read16(C515_EEPROM_CMD) & C515_EEPROM_BUSY) && currticks() - start <= C515_EEPROM_TICKS)
			cpu_pause();
		regs.read16(C515_EEPROM_DATA); // 0x6d50 on a 3c515; without a set-up it goes no further
	}
	// Not found either way: the wrapper will not disable it, so it is deactivated here.
	isapnp_device_activation(isapnp, 0);
	return 0;
}

static void nic3c515_disable(legacy_nic*, isapnp_device* isapnp) { isapnp_device_activation(isapnp, 0); }

static constexpr const legacy_driver* nic3c515_legacy =
	&legacy_driver_for<isapnp_device, isapnp_set_drvdata, isapnp_get_drvdata, nic3c515_probe_body,
			   nic3c515_disable>;

static int nic3c515_probe(isapnp_device* isapnp) { return legacy_probe(isapnp, &isapnp->dev, nic3c515_legacy); }
static void nic3c515_remove(isapnp_device* isapnp) { legacy_remove(isapnp, nic3c515_legacy); }

static const isapnp_device_id nic3c515_ids[] = {
	{"3c515 (ISAPnP)", 0x6d50, 0x5051},
};

ISAPNP_DRIVER("01")
nic3c515_driver = {
	.ids = nic3c515_ids,
	.id_count = TARN_ARRAY_SIZE(nic3c515_ids),
	.probe = nic3c515_probe,
	.remove = nic3c515_remove,
};

} // namespace tarn
