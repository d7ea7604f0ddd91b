#pragma once
// Link-time tables: fixed records gathered from every linked object, in a defined order.
//
// Each table is a run of input sections that the linker sorts by name:
//   PE/COFF: ".tbl$<table>$<order>", merged and sorted by the text after '$'.
//   ELF:     ".tbl.<table>.<order>", sorted by cmake/tables.ld (KEEP + SORT_BY_NAME).
// The separators ('$' and '.') sort below every character of a table name or an order,
// so the empty order (the begin marker) comes first, "~" (the end marker) last, and one
// table never interleaves with another. Entries are const and of one type per table, so
// no padding appears between contributions. Orders are two decimal digits, "01" to "99".
#include "support/types.h"

namespace tarn {
// Every table entry is immutable after link (also when the entry is a pointer).
template <typename T> using table_const = const T;
} // namespace tarn

// AddressSanitizer would put red zones around each entry and marker (clang does so even
// for globals in named sections), breaking the contiguity the tables rely on.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_TABLE_NO_ASAN no_sanitize("address"),
#endif
#endif
#ifndef TARN_TABLE_NO_ASAN
#define TARN_TABLE_NO_ASAN
#endif

#if defined(TARN_EFI)
#define TARN_TABLE_SECTION(table, order) ".tbl$" #table "$" order
#else
#define TARN_TABLE_SECTION(table, order) ".tbl." #table "." order
#endif

// Declares a table: its entry type and the begin/end markers. The markers are one
// entry wide (a linker may discard empty sections), so the entries start one marker
// past the begin marker and stop at the end marker.
#define TARN_TABLE_DECLARE(type, table)                                                                                \
	TARN_TABLE_DECLARE_MARKERS(type, table);                                                                       \
	TARN_TABLE_DECLARE_ORDERS(table)
#define TARN_TABLE_DECLARE_MARKERS(type, table)                                                                        \
	using table##_table_type = ::tarn::table_const<type>;                                                          \
	extern const char table##_table_begin[sizeof(type)];                                                           \
	extern const char table##_table_end[sizeof(type)]

// Defines the markers, once per table, in the file that owns the table.
#define TARN_TABLE_DEFINE(table)                                                                                       \
	TARN_TABLE_DEFINE_MARKERS(table);                                                                              \
	TARN_TABLE_DEFINE_ORDERS(table)
#define TARN_TABLE_DEFINE_MARKERS(table)                                                                               \
	__attribute__((TARN_TABLE_NO_ASAN section(TARN_TABLE_SECTION(table, "")), used,                                \
		       aligned(alignof(table##_table_type))))                                                          \
	const char table##_table_begin[sizeof(table##_table_type)] = {};                                               \
	__attribute__((TARN_TABLE_NO_ASAN section(TARN_TABLE_SECTION(table, "~")), used,                               \
		       aligned(alignof(table##_table_type))))                                                          \
	const char table##_table_end[sizeof(table##_table_type)] = {}

// Places one entry in a table at the given order ("01" .. "99").
#define TARN_TABLE_ENTRY(table, order)                                                                                 \
	TARN_TABLE_ORDER_TAG(table, order)                                                                             \
	__attribute__((TARN_TABLE_NO_ASAN section(TARN_TABLE_SECTION(table, order)), used,                             \
		       aligned(alignof(table##_table_type)))) table##_table_type

// The host build keeps the order each definition was placed at in a parallel table
// ("<table>_orders"), so a test can tell which order every entry took: a mistyped order
// moves an entry without any other sign. One tag per definition, so the two tables run
// in step only where every definition is a single entry. The product carries no tags.
#if defined(TARN_EFI)
#define TARN_TABLE_DECLARE_ORDERS(table) static_assert(true)
#define TARN_TABLE_DEFINE_ORDERS(table) static_assert(true)
#define TARN_TABLE_ORDER_TAG(table, order)
#else
#define TARN_TABLE_DECLARE_ORDERS(table) TARN_TABLE_DECLARE_MARKERS(const char*, table##_orders)
#define TARN_TABLE_DEFINE_ORDERS(table) TARN_TABLE_DEFINE_MARKERS(table##_orders)
#define TARN_TABLE_ORDER_TAG(table, order)                                                                             \
	TARN_TABLE_ORDER_TAG_NAMED(table, order, TARN_TABLE_PASTE(table##_order_tag_, __COUNTER__))
#define TARN_TABLE_ORDER_TAG_NAMED(table, order, name)                                                                 \
	__attribute__((TARN_TABLE_NO_ASAN section(TARN_TABLE_SECTION(table##_orders, order)), used,                    \
		       aligned(alignof(const char*)))) static const char* const name = order;
#define TARN_TABLE_PASTE(a, b) TARN_TABLE_PASTE_(a, b)
#define TARN_TABLE_PASTE_(a, b) a##b
#endif

namespace tarn {
// Hides the markers' provenance from the optimiser: begin and end are distinct
// objects to the compiler, but the linker has placed the entries between them.
template <typename T> inline T* table_launder(T* p) {
	__asm__("" : "+r"(p));
	return p;
}
template <typename T> struct table_range {
	T* first;
	T* last;
	T* begin() const { return first; }
	T* end() const { return last; }
	size_t size() const { return static_cast<size_t>(last - first); }
	bool empty() const { return first == last; }
};
} // namespace tarn

// Iterates a table: for (auto& e : TARN_TABLE(init_fns)) ...
#define TARN_TABLE(table)                                                                                              \
	(::tarn::table_range<table##_table_type>{                                                                      \
		::tarn::table_launder(reinterpret_cast<table##_table_type*>(table##_table_begin) + 1),                 \
		::tarn::table_launder(reinterpret_cast<table##_table_type*>(table##_table_end))})

#if !defined(TARN_EFI)
// The orders of a table's entries, in table order: TARN_TABLE_ORDERS(pci_drivers).
#define TARN_TABLE_ORDERS(table) TARN_TABLE(table##_orders)
#endif
