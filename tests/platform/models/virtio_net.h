#pragma once
// A register-level virtio network device for host tests: the legacy I/O-port layout or
// the modern capability layout (in a memory BAR, or with the BAR unassigned so that
// only the configuration window reaches it). It processes the rings the driver builds
// in checked host memory as a device would: transmitted frames are collected, received
// frames are written into posted buffers.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct virtio_net_model : nic_chip {
	enum layout_type { LEGACY, MODERN, MODERN_CFG_WINDOW };
	// Device status: acknowledged, driver found, driver ready, features accepted, failed.
	static constexpr uint8_t STATUS_ACKNOWLEDGE = 0x01, STATUS_DRIVER = 0x02, STATUS_DRIVER_OK = 0x04,
				 STATUS_FEATURES_OK = 0x08, STATUS_FAILED = 0x80;
	// The ISR: a used buffer notification, a configuration change.
	static constexpr uint8_t ISR_QUEUE = 0x01, ISR_CONFIG = 0x02;
	// The driver's flag in an available ring: no used buffer notification wanted.
	static constexpr uint16_t AVAIL_F_NO_INTERRUPT = 1;
	static constexpr uint16_t LEGACY_PORT = 0xc000;
	static constexpr uint64_t MODERN_BAR = 0xfe000000;
	static constexpr uint64_t COMMON = 0x0000, ISR = 0x1000, DEVICE = 0x2000, NOTIFY = 0x3000;
	static constexpr uint32_t NOTIFY_MULT = 4;
	static constexpr uint32_t BAR_SIZE = 0x4000;

	struct function : pci_function_model {
		virtio_net_model* owner;
		function(virtio_net_model* o, uint32_t bdf) : pci_function_model(bdf), owner(o) {}
		int read(uint32_t off, unsigned width, uint32_t* value) override;
		int write(uint32_t off, unsigned width, uint32_t value) override;
	};
	struct window : register_model {
		virtio_net_model* owner;
		window(virtio_net_model* o, kind_type k, uint64_t b, uint64_t l) : register_model(k, b, l), owner(o) {}
		uint64_t read(uint64_t offset, unsigned width) override;
		void write(uint64_t offset, unsigned width, uint64_t value) override;
	};
	struct queue {
		uint16_t max_size = 256;
		uint16_t size = 0;
		uint64_t desc = 0, avail = 0, used = 0;
		uint16_t enable = 0;
		uint16_t last_avail = 0;
		uint32_t pfn = 0;
		unsigned notifies = 0;
	};

	layout_type layout;
	function fn;
	window win;
	// Device state.
	uint64_t device_features;
	uint64_t driver_features = 0;
	uint32_t dfselect = 0, gfselect = 0;
	uint8_t status = 0;
	uint8_t isr = 0;
	uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
	bool link = true;
	uint16_t mtu = 1500;
	uint16_t num_queues = 2;
	uint16_t queue_select = 0;
	queue queues[2];
	// Behaviour switches for tests.
	bool refuse_features = false; // FEATURES_OK does not stick
	bool reset_stuck = false;     // status never reads 0 after a reset
	bool tx_held = false;         // transmit chains stay unprocessed
	long forced_used_id = -1;     // next used entry carries this id ...
	long forced_used_len = -1;    // ... and/or this length
	unsigned reset_count = 0;

	virtio_net_model(layout_type l, uint32_t busdevfn);
	~virtio_net_model() override;
	// Posts a received frame into the next available receive buffer; false when the
	// driver has none posted.
	bool inject_rx(const void* frame, size_t len);
	// Sets or clears the used ring's no-notify flag of queue q.
	void set_no_notify(unsigned q, bool on);
	unsigned hdr_len() const;
	bool queue_ready(unsigned q) const { return queues[q].desc && queues[q].size; }
	unsigned avail_pending(unsigned q) const;
	// The driver's flags in queue q's available ring.
	uint16_t avail_flags(unsigned q) const;

	// nic_chip: the address is in the device configuration, and so is the link (a
	// change raises the configuration interrupt).
	void set_mac(const uint8_t* m) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame.data(), frame.size()); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	// The used length counts the header in front of the frame.
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		if (field != RX_LENGTH)
			return false;
		forced_used_len = long(value);
		return inject_rx(frame.data(), frame.size());
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The ISR until it is read. A used buffer sets its bit only when the driver has not
	// suppressed the notification in that queue's available ring.
	uint32_t causes_standing() const override { return isr; }

	// Internals.
	uint64_t common_read(uint64_t off, unsigned width);
	void common_write(uint64_t off, unsigned width, uint64_t value);
	// The device-specific configuration: address, status, queue pairs, MTU.
	uint64_t device_cfg_read(uint64_t off, unsigned width);
	uint64_t legacy_read(uint64_t off, unsigned width);
	void legacy_write(uint64_t off, unsigned width, uint64_t value);
	uint8_t read_isr();
	void set_status(uint8_t value);
	void reset();
	void notify(unsigned q);
	void transmit();
	void push_used(unsigned q, uint32_t id, uint32_t len);
	uint8_t cfg_cap = 0;
};

} // namespace tarn::test
