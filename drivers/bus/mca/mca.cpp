// The "MCA" root device: reads each slot's POS registers and offers occupied slots to
// the MCA drivers by adapter id.
#include "drivers/bus/mca/mca.h"
#include "drivers/bus/enumerate.h"
#include "drivers/io.h"
#include "libc/stdio.h"

namespace tarn {

// Scans the Micro Channel slots and offers the adapter in each occupied one to the drivers. For
// each slot the setup ports select the adapter, its POS bytes are read and the slot is released; a
// device is built only if some byte differs from 0xff. The adapter id from the first two bytes
// then picks the driver.
TARN_TABLE_DEFINE(mca_drivers);

static constexpr io_window mca_setup = io_window::port(MCA_MOTHERBOARD_SETUP_REG, 3);
static constexpr io_window mca_pos = io_window::port(MCA_POS_REG_BASE, MCA_POS_COUNT);
static constexpr io_window mca_delay_port = io_window::port(MCA_IO_DELAY_PORT, 1);

// The setup ports want time between accesses.
static void mca_io_delay() { mca_delay_port.write8(0, 0); }

static void mca_read_pos(unsigned slot, uint8_t (&pos)[MCA_POS_COUNT]) {
	mca_setup.write8(0, 0xff);
	mca_io_delay();
	// Bit 3 turns on setup and the low three bits pick the slot, so slot 3 is written as 0x0b. The
	// register sits at offset 2 of the window.
	mca_setup.write8(MCA_ADAPTER_SETUP_REG - MCA_MOTHERBOARD_SETUP_REG,
			 static_cast<uint8_t>((slot & 7) | MCA_ADAPTER_SETUP));
	mca_io_delay();
	for (unsigned i = 0; i < MCA_POS_COUNT; i++) {
		pos[i] = mca_pos.read8(i);
		mca_io_delay();
	}
	// Setup mode ends here, before any driver probes the card; the POS ports are shared, so only
	// one slot may be selected at a time.
	mca_setup.write8(MCA_ADAPTER_SETUP_REG - MCA_MOTHERBOARD_SETUP_REG, 0);
	mca_io_delay();
}

static bool mca_id_matches(const mca_device_id& id, const mca_device& mca) { return id.id == mca_adapter_id(&mca); }

int mca_probe_drivers(root_device* root, table_range<mca_drivers_table_type> drivers) {
	bus_candidate<mca_device> candidate;
	for (unsigned slot = 0; slot < MCA_MAX_SLOT_NR; slot++) {
		uint8_t pos[MCA_POS_COUNT];
		mca_read_pos(slot, pos);
		bool empty = true;
		for (uint8_t b : pos)
			empty &= (b == 0xff);
		if (empty)
			continue;
		mca_device* mca = candidate.next();
		if (!mca) {
			mca_remove_devices(root);
			return MCA_ENOMEM;
		}
		mca->slot = slot;
		// The copy has to precede mca_adapter_id below, which reads mca->pos: bytes 0x7c, 0x62
		// give id 0x627c.
		memcpy(mca->pos, pos, sizeof(pos));
		snprintf(mca->dev.name, sizeof(mca->dev.name), "MCA%02x", slot);
		mca->dev.desc.bus_type = BUS_TYPE_MCA;
		mca->dev.desc.location = slot;
		mca->dev.desc.vendor = MCA_VENDOR;
		mca->dev.desc.device = mca_adapter_id(mca);
		candidate.link(root);
		candidate.settle(bus_offer(mca, drivers, mca_id_matches));
	}
	return 0;
}

void mca_remove_devices(root_device* root) { bus_remove_all<mca_device>(root); }

static int mca_bus_probe(root_device* root) { return mca_probe_drivers(root, TARN_TABLE(mca_drivers)); }

static const root_driver mca_root_driver = {.probe = mca_bus_probe, .remove = mca_remove_devices};
static root_device mca_root_device = {
	.dev = {"MCA", nullptr, {}, {}, {}, nullptr}, .driver = &mca_root_driver, .priv = nullptr};
ROOT_DEVICE(ROOT_DEVICE_ORDER_MCA) mca_root_device_entry = &mca_root_device;

} // namespace tarn
