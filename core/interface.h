#pragma once
// Object interfaces: two objects talk through a pair of object_interfaces, one in each.
// An object never calls its peer directly; it invokes a generic operation on its own
// interface, which is looked up in the peer's interface_descriptor. Each generic
// operation is one routine `R op(object_interface*, A...)`, and that routine is its key.
//
// Handlers are bound with INTF_OP(op, owner_type, handler): the handler must be exactly
// `R handler(owner_type*, A...)`, or the descriptor does not compile.
#include "core/refcnt.h"
#include "support/utility.h"

namespace tarn {

struct interface_descriptor;

struct object_interface {
	object_interface* dest;                // the peer; null_interface when unplugged
	refcount* refcnt;                      // the owning object's counter, or absent
	const interface_descriptor* desc;      // how the owner answers now
	const interface_descriptor* init_desc; // what interface_restart reinstates
};

struct interface_operation {
	const void* key;     // identifies the generic operation
	const void* handler; // points at the typed call thunk (see intf_op_binder)
};

struct interface_descriptor {
	size_t object_offset; // position of the interface within its owner
	uint32_t op_count;
	const interface_operation* ops;
	ptrdiff_t passthru_offset; // to another interface of the same object; 0 for none
};

extern object_interface null_interface;
extern const interface_descriptor null_descriptor;

// ---- keys and typed handlers ----------------------------------------------------------

// One distinct (writable, so never folded) byte per generic operation: its address is
// the operation's key.
template <auto Op> inline char intf_op_tag = 0;

template <auto Op> struct intf_op_traits;
template <typename R, typename... A, R (*Op)(object_interface*, A...)> struct intf_op_traits<Op> {
	using call_type = R (*)(void*, A...);
	template <typename Obj> using handler_type = R (*)(Obj*, A...);
};

template <auto Op, typename Obj, auto Handler> struct intf_op_binder;
template <typename R, typename... A, R (*Op)(object_interface*, A...), typename Obj, auto Handler>
struct intf_op_binder<Op, Obj, Handler> {
	static_assert(support::is_same_v<decltype(Handler), R (*)(Obj*, A...)>,
		      "handler signature does not match the generic operation");
	static R call(void* object, A... args) { return Handler(static_cast<Obj*>(object), args...); }
	static constexpr R (*fn)(void*, A...) = &call;
};

template <auto Op, typename Obj, auto Handler> constexpr interface_operation intf_op() {
	return interface_operation{&intf_op_tag<Op>, &intf_op_binder<Op, Obj, Handler>::fn};
}

#define INTF_OP(op, type, handler) (::tarn::intf_op<&op, type, &handler>())

// A descriptor for the interface `member` of `type` with the operation array `ops`.
#define INTF_DESC(type, member, ops)                                                                                   \
	::tarn::interface_descriptor { offsetof(type, member), TARN_ARRAY_SIZE(ops), ops, 0 }
#define INTF_DESC_PASSTHRU(type, member, ops, passthru)                                                                \
	::tarn::interface_descriptor {                                                                                 \
		offsetof(type, member), TARN_ARRAY_SIZE(ops), ops,                                                     \
			static_cast<ptrdiff_t>(offsetof(type, passthru)) -                                             \
				static_cast<ptrdiff_t>(offsetof(type, member))                                         \
	}
// A descriptor for an interface that answers nothing itself.
#define INTF_DESC_PURE(type, member)                                                                                   \
	::tarn::interface_descriptor { offsetof(type, member), 0, nullptr, 0 }
#define INTF_DESC_PURE_PASSTHRU(type, member, passthru)                                                                \
	::tarn::interface_descriptor {                                                                                 \
		offsetof(type, member), 0, nullptr,                                                                    \
			static_cast<ptrdiff_t>(offsetof(type, passthru)) -                                             \
				static_cast<ptrdiff_t>(offsetof(type, member))                                         \
	}

// ---- interface management -------------------------------------------------------------

inline void intf_init(object_interface* intf, const interface_descriptor* desc, refcount* refcnt) {
	intf->dest = &null_interface;
	intf->refcnt = refcnt;
	intf->desc = desc;
	intf->init_desc = desc;
}

inline object_interface* interface_get(object_interface* intf) {
	ref_get(intf->refcnt);
	return intf;
}
inline void interface_put(object_interface* intf) { ref_put(intf->refcnt); }
inline void* interface_object(object_interface* intf) {
	return reinterpret_cast<char*>(intf) - intf->desc->object_offset;
}

void interface_plug(object_interface* intf, object_interface* dest);
void interface_plug_plug(object_interface* a, object_interface* b);
void interface_unplug(object_interface* intf);
void interface_nullify(object_interface* intf);
void interface_shutdown(object_interface* intf, int rc);
void interface_restart(object_interface* intf, int rc);
// Lists end at the first null pointer.
void interfaces_shutdown(int rc, ...);
void interfaces_vshutdown(int rc, va_list args);
void interfaces_restart(int rc, ...);
void interfaces_vrestart(int rc, va_list args);

// Looks `key` up at the peer (following pass-through); `*dest` is referenced and must
// be released with interface_put. Returns the handler thunk or null.
const void* interface_dest_op(object_interface* intf, const void* key, object_interface** dest);
const void* interface_dest_op_no_passthru(object_interface* intf, const void* key, object_interface** dest);

// The typed form: the peer's handler for generic operation `Op`, or null.
template <auto Op>
typename intf_op_traits<Op>::call_type intf_dest_op(object_interface* intf, object_interface** dest) {
	auto h = interface_dest_op(intf, &intf_op_tag<Op>, dest);
	return h ? *static_cast<const typename intf_op_traits<Op>::call_type*>(h) : nullptr;
}
template <auto Op>
typename intf_op_traits<Op>::call_type intf_dest_op_no_passthru(object_interface* intf, object_interface** dest) {
	auto h = interface_dest_op_no_passthru(intf, &intf_op_tag<Op>, dest);
	return h ? *static_cast<const typename intf_op_traits<Op>::call_type*>(h) : nullptr;
}

// Carries every generic operation with no arguments, no result and no default.
template <auto Op> void interface_poke(object_interface* intf) {
	object_interface* dest;
	auto op = intf_dest_op<Op>(intf, &dest);
	if (op)
		op(interface_object(dest));
	interface_put(dest);
}

// Generic operation: close the connection with status `rc`. Default: restart the peer.
void interface_close(object_interface* intf, int rc);

} // namespace tarn
