/*
 * Connects objects through pairs of interfaces and finds the peer's handler for an operation by
 * its key in the peer's descriptor. A plugged interface holds a reference on its peer's counter,
 * and a lookup hands the caller one more, to be put after the call. Shutting down first swaps in
 * the null descriptor, then detaches, then tells the peer.
 */
#include "core/interface.h"
#include "core/list.h"

namespace tarn {

// Close needs an entry here: without one, interface_close would fall back to restarting
// null_interface, which is its own peer, and recurse without end.
static void null_interface_close(void*, int) {}

// The null descriptor answers only close, and does nothing with it.
static constexpr void (*null_close_fn)(void*, int) = &null_interface_close;
static const interface_operation null_ops[] = {{&intf_op_tag<&interface_close>, &null_close_fn}};
const interface_descriptor null_descriptor = {0, 1, null_ops, 0};
object_interface null_interface = {&null_interface, nullptr, &null_descriptor, &null_descriptor};

void interface_plug(object_interface* intf, object_interface* dest) {
	// Taken before the old peer is put, in case both are the same.
	interface_get(dest);
	interface_put(intf->dest);
	intf->dest = dest;
}

void interface_plug_plug(object_interface* a, object_interface* b) {
	interface_plug(a, b);
	interface_plug(b, a);
}

void interface_unplug(object_interface* intf) { interface_plug(intf, &null_interface); }

void interface_nullify(object_interface* intf) { intf->desc = &null_descriptor; }

static const void* find_op(object_interface* dest, const void* key) {
	const interface_descriptor* desc = dest->desc;
	for (uint32_t i = 0; i < desc->op_count; i++) {
		if (desc->ops[i].key == key)
			return desc->ops[i].handler;
	}
	return nullptr;
}

const void* interface_dest_op_no_passthru(object_interface* intf, const void* key, object_interface** dest) {
	*dest = interface_get(intf->dest);
	return find_op(*dest, key);
}

const void* interface_dest_op(object_interface* intf, const void* key, object_interface** dest) {
	object_interface* d = interface_get(intf->dest);
	for (;;) {
		const void* h = find_op(d, key);
		if (h || d->desc->passthru_offset == 0) {
			*dest = d;
			return h;
		}
		// Steps to the owner's other interface and on to that one's peer, until a handler turns up
		// or there is no pass-through.
		object_interface* through =
			reinterpret_cast<object_interface*>(reinterpret_cast<char*>(d) + d->desc->passthru_offset);
		interface_put(d);
		d = interface_get(through->dest);
	}
}

void interface_close(object_interface* intf, int rc) {
	object_interface* dest;
	auto op = intf_dest_op<&interface_close>(intf, &dest);
	if (op)
		op(interface_object(dest), rc);
	else
		interface_restart(dest, rc);
	interface_put(dest);
}

void interface_shutdown(object_interface* intf, int rc) {
	// The null descriptor goes in first, so a peer that closes back meets a close that does
	// nothing and the exchange ends.
	interface_nullify(intf);
	// The reference on the peer's owner moves with the peer into the temporary.
	object_interface tmp;
	intf_init(&tmp, &null_descriptor, nullptr);
	tmp.dest = intf->dest;
	intf->dest = &null_interface;
	interface_close(&tmp, rc);
	interface_unplug(&tmp);
}

void interface_restart(object_interface* intf, int rc) {
	interface_shutdown(intf, rc);
	intf->desc = intf->init_desc;
}

void interfaces_vshutdown(int rc, va_list args) {
	// The list is walked twice, hence the copy: every interface is silenced before the first peer
	// hears of the close, so none is called back halfway.
	va_list tmp;
	va_copy(tmp, args);
	for (object_interface* i; (i = va_arg(tmp, object_interface*));)
		interface_nullify(i);
	va_end(tmp);
	for (object_interface* i; (i = va_arg(args, object_interface*));)
		interface_shutdown(i, rc);
}

void interfaces_shutdown(int rc, ...) {
	va_list args;
	va_start(args, rc);
	interfaces_vshutdown(rc, args);
	va_end(args);
}

void interfaces_vrestart(int rc, va_list args) {
	va_list tmp;
	va_copy(tmp, args);
	interfaces_vshutdown(rc, tmp);
	va_end(tmp);
	for (object_interface* i; (i = va_arg(args, object_interface*));)
		i->desc = i->init_desc;
}

void interfaces_restart(int rc, ...) {
	va_list args;
	va_start(args, rc);
	interfaces_vrestart(rc, args);
	va_end(args);
}

} // namespace tarn
