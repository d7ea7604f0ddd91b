// Network devices: registration, naming, the transmit, deferred-transmit and receive
// queues, statistics, link state, configurators and the "net_step" poller.
#include "net/netdevice.h"
#include "core/malloc.h"
#include "core/process.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

TARN_TABLE_DEFINE(ll_protocols);
TARN_TABLE_DEFINE(net_protocols);
TARN_TABLE_DEFINE(net_drivers);
TARN_TABLE_DEFINE(net_device_configurators);

list_head net_devices = LIST_HEAD_INIT(net_devices);
list_head open_net_devices = LIST_HEAD_INIT(open_net_devices);
// Supplies both the number in generated names and the index field. It grows with each registration
// that passes the duplicate checks and returns to 0 only when the last device leaves the list.
static unsigned int netdev_index = 0;

// ---- null operations ------------------------------------------------------------------

static int null_netdev_open(net_device*) { return NETDEV_ENODEV; }
static void null_netdev_close(net_device*) {}
static int null_netdev_transmit(net_device*, io_buffer*) { return NETDEV_ENODEV; }
static void null_netdev_poll(net_device*) {}
static void null_netdev_irq(net_device*, int) {}

// Installed by alloc_netdev until the driver sets its own operations, and again by netdev_nullify.
// Having every operation present lets the callers skip null checks: transmit fails, so netdev_tx
// disposes of the buffer itself, and close does nothing while netdev_close still empties the
// queues.
const net_device_operations null_netdev_operations = {
	.open = null_netdev_open,
	.close = null_netdev_close,
	.transmit = null_netdev_transmit,
	.poll = null_netdev_poll,
	.irq = null_netdev_irq,
};

// ---- statistics -----------------------------------------------------------------------

void netdev_record_stat(net_device_stats* stats, int rc) {
	stats->bad++;
	// Keeps counts for a few distinct errors. A known error raises its slot; a new one replaces
	// the slot with the smallest count, the first on a tie. With counts 5, 2, 7, 3 a fifth error
	// takes the second slot and starts at 1. Unused slots have count 0 and so go first; the bad
	// total still includes whatever was displaced.
	net_device_error* least = &stats->errors[0];
	for (auto& slot : stats->errors) {
		// The count test keeps an unused, zeroed slot from passing as a match for rc 0.
		if (slot.rc == rc && slot.count) {
			slot.count++;
			return;
		}
		if (slot.count < least->count)
			least = &slot;
	}
	*least = net_device_error{rc, 1};
}

static void netdev_count(net_device_stats* stats, int rc) {
	if (rc == 0)
		stats->good++;
	else
		netdev_record_stat(stats, rc);
}

// ---- link state -----------------------------------------------------------------------

void netdev_notify(net_device* netdev) {
	for (auto& driver : TARN_TABLE(net_drivers)) {
		if (driver.notify)
			driver.notify(netdev);
	}
}

void netdev_link_err(net_device* netdev, int rc) {
	// Any fresh link report ends a running block, whether the link came up or went down;
	// netdev_link_up takes this path too, with rc 0.
	retry_timer_stop(&netdev->link_block);
	netdev->link_rc = rc;
	netdev_notify(netdev);
}

void netdev_link_down(net_device* netdev) {
	// A more specific reason reported by the driver is never overwritten.
	if (netdev->link_rc == 0 || netdev->link_rc == EUNKNOWN_LINK_STATUS)
		netdev_link_err(netdev, ENOTCONN_LINK_DOWN);
}

// The block simply ends when the timer fires.
static void netdev_link_block_fired(net_device*, int) {}

void netdev_link_block(net_device* netdev, unsigned long ticks) { retry_timer_start_fixed(&netdev->link_block, ticks); }

void netdev_link_unblock(net_device* netdev) { retry_timer_stop(&netdev->link_block); }

// ---- receive --------------------------------------------------------------------------

void netdev_rx(net_device* netdev, io_buffer* iobuf) {
	// Only queues the frame, so a driver can call this from its poll without re-entering the
	// protocol stack. net_poll takes the frames off afterwards, in order of arrival.
	list_add_tail(&iobuf->list, &netdev->rx_queue);
	netdev->rx_stats.good++;
}

// Takes ownership of the buffer. net_poll passes a null one when the protocol has already consumed
// the frame and only the error remains to be counted.
void netdev_rx_err(net_device* netdev, io_buffer* iobuf, int rc) {
	free_iob(iobuf);
	netdev_count(&netdev->rx_stats, rc);
}

void netdev_rx_tagged(net_device* netdev, unsigned int tag, io_buffer* iobuf) {
	// No VLAN devices exist, so only untagged frames have a receiver.
	if (tag == 0)
		netdev_rx(netdev, iobuf);
	else
		netdev_rx_err(netdev, iobuf, NETDEV_ENODEV);
}

void netdev_rx_err_tagged(net_device* netdev, unsigned int, io_buffer* iobuf, int rc) {
	netdev_rx_err(netdev, iobuf, rc);
}

unsigned int netdev_vlan_tag(net_device*) { return 0; }

io_buffer* netdev_rx_dequeue(net_device* netdev) {
	if (list_empty(&netdev->rx_queue))
		return nullptr;
	io_buffer* iobuf = list_first_entry(&netdev->rx_queue, io_buffer, list);
	// Unlinked before it is returned: from here the caller owns the buffer and must pass it on or
	// free it.
	list_del_init(&iobuf->list);
	return iobuf;
}

// ---- transmit -------------------------------------------------------------------------

void netdev_tx_err(net_device* netdev, io_buffer* iobuf, int rc) {
	// The final step for a transmit buffer, successful or not: rc 0 counts as good. The buffer
	// must already be off its queue, because it is freed here while nothing unlinks it.
	netdev_count(&netdev->tx_stats, rc);
	free_iob(iobuf);
}

static void netdev_tx_cancel_deferred(net_device* netdev) {
	while (!list_empty(&netdev->tx_deferred)) {
		io_buffer* iobuf = list_first_entry(&netdev->tx_deferred, io_buffer, list);
		list_del(&iobuf->list);
		netdev_tx_err(netdev, iobuf, NETDEV_ECANCELED);
	}
}

// Takes ownership of the buffer on success and failure alike; the return value is for information,
// and the caller must not free or resend it.
int netdev_tx(net_device* netdev, io_buffer* iobuf) {
	// Queued first: a driver that completes from inside transmit finds it there.
	list_add_tail(&iobuf->list, &netdev->tx_queue);
	// A transmit that has already completed the buffer must return 0, since a nonzero result makes
	// the code below unlink and free it.
	int rc = netdev_is_open(netdev) ? netdev->op->transmit(netdev, iobuf) : NETDEV_ENETUNREACH;
	if (rc != 0)
		netdev_tx_complete_err(netdev, iobuf, rc);
	return rc;
}

// Unlinks the buffer, counts and frees it, then deals with the deferred queue. With A and B
// deferred, a success sends A; if the driver refuses A, netdev_tx comes back here with the error
// and B is cancelled. An error thus empties the deferred queue instead of trying each buffer in
// turn.
void netdev_tx_complete_err(net_device* netdev, io_buffer* iobuf, int rc) {
	list_del(&iobuf->list);
	netdev_tx_err(netdev, iobuf, rc);
	if (list_empty(&netdev->tx_deferred))
		return;
	if (rc == 0) {
		// Each completion makes room for exactly one deferred buffer.
		io_buffer* next = list_first_entry(&netdev->tx_deferred, io_buffer, list);
		// Must leave the deferred queue first, because netdev_tx links the same list node into
		// tx_queue.
		list_del(&next->list);
		netdev_tx(netdev, next);
	} else {
		netdev_tx_cancel_deferred(netdev);
	}
}

// For drivers that finish buffers in the order they were handed over: the head of tx_queue is the
// oldest. An empty queue is ignored.
void netdev_tx_complete_next_err(net_device* netdev, int rc) {
	if (list_empty(&netdev->tx_queue))
		return;
	netdev_tx_complete_err(netdev, list_first_entry(&netdev->tx_queue, io_buffer, list), rc);
}

// Called by a driver from its transmit when it has no room, and transmit should then return 0. The
// buffer moves from tx_queue to the tail of tx_deferred and waits for a completion. The deferral
// is recorded as an error, although the buffer may still be sent and counted as good later.
void netdev_tx_defer(net_device* netdev, io_buffer* iobuf) {
	list_del(&iobuf->list);
	list_add_tail(&iobuf->list, &netdev->tx_deferred);
	netdev_record_stat(&netdev->tx_stats, NETDEV_ENOBUFS);
}

int net_tx(io_buffer* iobuf, net_device* netdev, const net_protocol* proto, const void* ll_dest,
	   const void* ll_source) {
	int rc = netdev->ll_protocol->push(netdev, iobuf, ll_dest, ll_source, proto->net_proto);
	// After a failed push the buffer is on no queue yet, so it goes to netdev_tx_err and not to
	// the completion path, which would unlink it.
	if (rc != 0) {
		netdev_tx_err(netdev, iobuf, rc);
		return rc;
	}
	return netdev_tx(netdev, iobuf);
}

int net_rx(io_buffer* iobuf, net_device* netdev, uint16_t net_proto, const void* ll_dest, const void* ll_source,
	   unsigned flags) {
	// The first match in table order takes the frame and its result is final. Both numbers are in
	// network order, so they compare without a swap. A frame nobody claims is freed here, so the
	// buffer is gone on every path.
	for (auto& proto : TARN_TABLE(net_protocols)) {
		if (proto.net_proto == net_proto)
			return proto.rx(iobuf, netdev, ll_dest, ll_source, flags);
	}
	free_iob(iobuf);
	return NETDEV_ENOTSUP;
}

// ---- open, close, poll ----------------------------------------------------------------

int netdev_open(net_device* netdev) {
	if (netdev_is_open(netdev))
		return 0;
	// Set first, so the driver may report its link from inside open.
	netdev->state |= NETDEV_OPEN;
	int rc = netdev->op->open(netdev);
	if (rc != 0) {
		// Takes back the early flag. The device has not joined the open list and no driver was
		// notified, so nothing else needs undoing.
		netdev->state &= ~NETDEV_OPEN;
		return rc;
	}
	// Added at the head, which is what makes last_opened_netdev return the most recently opened
	// device.
	list_add(&netdev->open_list, &open_net_devices);
	netdev_notify(netdev);
	return 0;
}

void netdev_close(net_device* netdev) {
	if (!netdev_is_open(netdev))
		return;
	size_t count = netdev_configs_count();
	// Configurations are cancelled while the device still counts as open, so anything their
	// closing tries to send still reaches the driver.
	for (size_t i = 0; i < count; i++)
		interface_close(&netdev->configs[i].job, NETDEV_ECANCELED);
	list_del_init(&netdev->open_list);
	// Cleared before the driver's close: from here netdev_tx refuses new buffers with
	// NETDEV_ENETUNREACH, and a nested netdev_close returns at once.
	netdev->state &= ~NETDEV_OPEN;
	netdev_notify(netdev);
	netdev->op->close(netdev);
	// Runs after the driver's close, when it should have let go of its buffers. Each round removes
	// the head, and completing with an error cancels the deferred buffers rather than sending
	// them, so the queue can only shrink.
	while (!list_empty(&netdev->tx_queue))
		netdev_tx_complete_next_err(netdev, NETDEV_ECANCELED);
	// Only a misbehaving driver leaves deferred buffers without one in flight.
	netdev_tx_cancel_deferred(netdev);
	while (io_buffer* iobuf = netdev_rx_dequeue(netdev))
		netdev_rx_err(netdev, iobuf, NETDEV_ECANCELED);
}

void netdev_poll(net_device* netdev) {
	if (netdev_is_open(netdev))
		netdev->op->poll(netdev);
}

// Does nothing when the driver has no irq operation or has set NETDEV_IRQ_UNSUPPORTED, so the
// enabled bit is only changed after the driver has really been called.
void netdev_irq(net_device* netdev, int enable) {
	if (!netdev_irq_supported(netdev))
		return;
	netdev->op->irq(netdev, enable);
	if (enable)
		netdev->state |= NETDEV_IRQ_ENABLED;
	else
		netdev->state &= ~NETDEV_IRQ_ENABLED;
}

void net_poll() {
	// A protocol may close or even unregister the device whose frame it handles.
	list_for_each_entry_safe(netdev, &net_devices, net_device, list) {
		// The reference keeps the device readable if a handler unregisters it, which drops the
		// list's own reference. Closing an open device also empties its receive queue, so the
		// inner loop then ends by itself.
		netdev_get(netdev);
		netdev_poll(netdev);
		while (io_buffer* iobuf = netdev_rx_dequeue(netdev)) {
			const void* ll_dest;
			const void* ll_source;
			uint16_t net_proto;
			unsigned flags;
			// A frame whose header cannot be stripped is freed here without an error being
			// recorded; no protocol sees it.
			if (netdev->ll_protocol->pull(netdev, iobuf, &ll_dest, &ll_source, &net_proto, &flags) != 0) {
				free_iob(iobuf);
				continue;
			}
			// The buffer belongs to the protocol from this call on, hence the null buffer in the
			// error report. The frame was already counted as good on arrival, so a failure here
			// appears in both totals.
			int rc = net_rx(iobuf, netdev, net_proto, ll_dest, ll_source, flags);
			if (rc != 0)
				netdev_rx_err(netdev, nullptr, rc);
		}
		netdev_put(netdev);
	}
}

static void net_step() { net_poll(); }

namespace {
const process_descriptor net_process_desc = PROC_DESC_PURE(net_step);
process net_process = {
	.list = LIST_HEAD_INIT(net_process.list),
	.desc = &net_process_desc,
	.refcnt = nullptr,
};
} // namespace
PERMANENT_PROCESS(PERMANENT_PROCESS_ORDER_NET_STEP) net_process_entry = {.proc = &net_process};

// ---- allocation and registration ------------------------------------------------------

size_t netdev_configs_count() { return TARN_TABLE(net_device_configurators).size(); }

// Runs when the configurator closes its job. The restart leaves the interface ready for another
// attempt, and the stored rc is what the two configuration predicates look at: 0 is success.
static void netdev_config_close(net_device_configuration* config, int rc) {
	interface_restart(&config->job, rc);
	config->rc = rc;
}

namespace {
const interface_operation netdev_config_ops[] = {
	INTF_OP(interface_close, net_device_configuration, netdev_config_close),
};
const interface_descriptor netdev_config_desc = INTF_DESC(net_device_configuration, job, netdev_config_ops);
} // namespace

// Frees without touching the statistics, unlike the cancelling done at close.
static void netdev_free_queue(list_head* queue) {
	while (!list_empty(queue)) {
		io_buffer* iobuf = list_first_entry(queue, io_buffer, list);
		list_del(&iobuf->list);
		free_iob(iobuf);
	}
}

// Runs when the last reference goes. The timer must stop first: it holds no reference and would
// otherwise fire on freed memory. The configurations and the private area lie in the same
// allocation and go with the final free.
static void netdev_free(refcount* refcnt) {
	net_device* netdev = container_of(refcnt, net_device, refcnt);
	retry_timer_stop(&netdev->link_block);
	netdev_free_queue(&netdev->tx_queue);
	netdev_free_queue(&netdev->tx_deferred);
	netdev_free_queue(&netdev->rx_queue);
	generic_settings_clear(netdev_settings(netdev));
	free(netdev);
}

// One zeroed block holds the device, one configuration per configurator and the driver's private
// area. With 2 configurators, priv starts right after configs[1]. Returns null when memory runs
// out. The driver must still set ll_protocol before register_netdev, which dereferences it
// unchecked.
net_device* alloc_netdev(size_t priv_len) {
	size_t count = netdev_configs_count();
	size_t configs_len = count * sizeof(net_device_configuration);
	auto* netdev = static_cast<net_device*>(zalloc(sizeof(net_device) + configs_len + priv_len));
	if (!netdev)
		return nullptr;
	ref_init(&netdev->refcnt, netdev_free);
	INIT_LIST_HEAD(&netdev->list);
	INIT_LIST_HEAD(&netdev->open_list);
	netdev->op = &null_netdev_operations;
	netdev->link_rc = EUNKNOWN_LINK_STATUS;
	// The block holds no reference: the device's free routine stops it.
	timer_init(&netdev->link_block, TIMER_INIT(net_device, link_block, netdev_link_block_fired), nullptr);
	INIT_LIST_HEAD(&netdev->tx_queue);
	INIT_LIST_HEAD(&netdev->tx_deferred);
	INIT_LIST_HEAD(&netdev->rx_queue);
	size_t i = 0;
	for (auto& configurator : TARN_TABLE(net_device_configurators)) {
		net_device_configuration* config = &netdev->configs[i++];
		config->netdev = netdev;
		config->configurator = &configurator;
		config->rc = EUNUSED_CONFIG;
		// Each job shares the device's reference counter, so a holder of the job keeps the whole
		// device alive; the configuration has no lifetime of its own.
		intf_init(&config->job, &netdev_config_desc, &netdev->refcnt);
	}
	settings_init(netdev_settings(netdev), &netdev_settings_operations, &netdev->refcnt, nullptr);
	INIT_LIST_HEAD(&netdev->settings.list);
	netdev->priv = reinterpret_cast<char*>(netdev->configs) + configs_len;
	return netdev;
}

static net_device* netdev_find_registered(const char* name) {
	list_for_each_entry(netdev, &net_devices, net_device, list) {
		if (strcmp(netdev->name, name) == 0)
			return netdev;
	}
	return nullptr;
}

// Undoes the probes of the drivers before `upto` (in reverse table order).
static void netdev_remove_drivers(net_device* netdev, const net_driver* upto) {
	auto drivers = TARN_TABLE(net_drivers);
	// Walks backwards from just before `upto`, so the driver at `upto` is not removed: one whose
	// probe failed must clean up after itself. Passing the table's end removes them all, and
	// passing its start removes none.
	for (const net_driver* d = upto; d != drivers.begin();) {
		--d;
		if (d->remove)
			d->remove(netdev);
	}
}

// The put comes last because it may free the device if the caller holds no reference of its own.
static void netdev_unlist(net_device* netdev) {
	list_del_init(&netdev->list);
	if (list_empty(&net_devices))
		netdev_index = 0;
	netdev_put(netdev);
}

// Fills in defaults, rejects duplicates, then lists the device, registers its settings and probes
// each driver in table order. A failure undoes the completed steps in reverse and returns the
// error. The caller's own reference is left alone either way, so the caller still has to drop it.
int register_netdev(net_device* netdev) {
	const struct ll_protocol* ll = netdev->ll_protocol;
	static const uint8_t zero_addr[MAX_LL_ADDR_LEN] = {};

	// An address that is all zeros over the full array counts as unset, so one chosen by the
	// driver beforehand survives.
	if (memcmp(netdev->ll_addr, zero_addr, sizeof(zero_addr)) == 0)
		ll->init_addr(netdev->hw_addr, netdev->ll_addr);
	// An MTU set by the driver is kept. Otherwise it is the frame limit less the header, for
	// example 1514 - 14 = 1500.
	if (netdev->mtu == 0 && netdev->max_pkt_len > ll->ll_header_len)
		netdev->mtu = netdev->max_pkt_len - ll->ll_header_len;

	// Several devices of one piece of hardware may share an address; others may not.
	list_for_each_entry(other, &net_devices, net_device, list) {
		if (other->ll_protocol == ll && other->dev != netdev->dev &&
		    memcmp(other->ll_addr, netdev->ll_addr, ll->ll_addr_len) == 0)
			return NETDEV_EEXIST;
	}
	if (netdev->name[0]) {
		netdev->name[NETDEV_NAME_LEN - 1] = '\0';
		if (netdev_find_registered(netdev->name))
			return NETDEV_EEXIST;
	} else {
		// The name uses the counter before it is raised and the index after: an unnamed first
		// device becomes "net0" with index 1. Named devices use up a number as well.
		snprintf(netdev->name, sizeof(netdev->name), "net%u", netdev_index);
	}
	netdev->index = ++netdev_index;

	// Each device's address stirs the generator a little.
	if (ll->ll_addr_len >= 4) {
		// Takes the last four bytes, which for a 6-byte address are bytes 2 to 5. memcpy is used
		// because that offset need not be aligned for a 32-bit read.
		uint32_t w = 0;
		memcpy(&w, netdev->ll_addr + ll->ll_addr_len - 4, sizeof(w));
		srandom(static_cast<unsigned int>(random()) ^ w);
	}

	// This reference belongs to the device list; netdev_unlist gives it back.
	netdev_get(netdev);
	list_add_tail(&netdev->list, &net_devices);

	int rc = settings_register(netdev_settings(netdev), nullptr, netdev->name);
	if (rc != 0) {
		netdev_unlist(netdev);
		return rc;
	}

	auto drivers = TARN_TABLE(net_drivers);
	for (const net_driver* d = drivers.begin(); d != drivers.end(); ++d) {
		if (!d->probe)
			continue;
		rc = d->probe(netdev);
		if (rc != 0) {
			netdev_remove_drivers(netdev, d);
			settings_clear(netdev_settings(netdev));
			settings_unregister(netdev_settings(netdev));
			netdev_unlist(netdev);
			return rc;
		}
	}
	return 0;
}

// Mirrors registration backwards. Closing comes first, so the drivers are still present to hear of
// it, and the list's reference goes last because the clean-up before it still uses the device.
void unregister_netdev(net_device* netdev) {
	netdev_close(netdev);
	netdev_remove_drivers(netdev, TARN_TABLE(net_drivers).end());
	settings_clear(netdev_settings(netdev));
	settings_unregister(netdev_settings(netdev));
	netdev_unlist(netdev);
}

// ---- lookups --------------------------------------------------------------------------

net_device* last_opened_netdev() {
	if (list_empty(&open_net_devices))
		return nullptr;
	return list_first_entry(&open_net_devices, net_device, open_list);
}

// "netX" is resolved before the list is searched, so a device registered under that very name
// cannot be found through this function. Null when nothing matches or, for "netX", when no device
// is open.
net_device* find_netdev(const char* name) {
	if (strcmp(name, "netX") == 0)
		return last_opened_netdev();
	return netdev_find_registered(name);
}

// Addresses are compared only within one link layer, since both their length and their meaning
// depend on it.
net_device* netdev_find_by_ll_addr(const struct ll_protocol* ll, const void* ll_addr) {
	list_for_each_entry(netdev, &net_devices, net_device, list) {
		if (netdev->ll_protocol == ll && memcmp(netdev->ll_addr, ll_addr, ll->ll_addr_len) == 0)
			return netdev;
	}
	return nullptr;
}

// ---- configurators --------------------------------------------------------------------

const net_device_configurator* find_netdev_configurator(const char* name) {
	for (auto& configurator : TARN_TABLE(net_device_configurators)) {
		if (strcmp(configurator.name, name) == 0)
			return &configurator;
	}
	return nullptr;
}

// The position in the table is also the index into configs, because alloc_netdev filled that array
// in table order. The pointer must therefore come from the table itself; a copy of an entry would
// give a wild index.
static net_device_configuration* netdev_configuration(net_device* netdev, const net_device_configurator* configurator) {
	size_t i = static_cast<size_t>(configurator - TARN_TABLE(net_device_configurators).begin());
	return &netdev->configs[i];
}

int netdev_configure(net_device* netdev, const net_device_configurator* configurator) {
	if (configurator->applies && !configurator->applies(netdev))
		return NETDEV_ENOTSUP;
	net_device_configuration* config = netdev_configuration(netdev, configurator);
	// Ends an earlier attempt of the same configurator before a new one starts, so two never share
	// the job interface.
	interface_restart(&config->job, NETDEV_ECANCELED);
	// Set before start, because a configurator may finish inside it: netdev_config_close then
	// stores the result, and writing the progress code afterwards would hide it.
	config->rc = EINPROGRESS_CONFIG;
	int rc = configurator->start(&config->job, netdev);
	if (rc != 0)
		config->rc = rc;
	return rc;
}

int netdev_configure_all(net_device* netdev) {
	for (auto& configurator : TARN_TABLE(net_device_configurators)) {
		// Tested here as well as in netdev_configure, so a configurator that does not apply is
		// passed over instead of ending the loop with NETDEV_ENOTSUP. The first real failure stops
		// the loop, while configurators already started carry on.
		if (configurator.applies && !configurator.applies(netdev))
			continue;
		int rc = netdev_configure(netdev, &configurator);
		if (rc != 0)
			return rc;
	}
	return 0;
}

static bool netdev_any_config(net_device* netdev, int rc) {
	size_t count = netdev_configs_count();
	for (size_t i = 0; i < count; i++) {
		if (netdev->configs[i].rc == rc)
			return true;
	}
	return false;
}

bool netdev_configuration_in_progress(net_device* netdev) { return netdev_any_config(netdev, EINPROGRESS_CONFIG); }

// One successful configurator is enough, even while others have failed or are still running.
// Unused entries hold EUNUSED_CONFIG and so never match 0.
bool netdev_configuration_ok(net_device* netdev) { return netdev_any_config(netdev, 0); }

// ---- cache discarder ------------------------------------------------------------------

// Under memory pressure the oldest deferred buffer of each device goes first.
static size_t net_discard() {
	// Takes at most one buffer per device in a call and returns how many were freed, 0 meaning
	// there was nothing to give up. Buffers in tx_queue are left alone because the driver may
	// still be using them. Nothing is counted here; the deferral itself was already recorded.
	size_t discarded = 0;
	list_for_each_entry(netdev, &net_devices, net_device, list) {
		if (list_empty(&netdev->tx_deferred))
			continue;
		io_buffer* iobuf = list_first_entry(&netdev->tx_deferred, io_buffer, list);
		list_del(&iobuf->list);
		free_iob(iobuf);
		discarded++;
	}
	return discarded;
}

CACHE_DISCARDER(CACHE_DISCARDER_ORDER_NETDEV) net_discarder = {.discard = net_discard};

} // namespace tarn
