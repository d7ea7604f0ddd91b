#pragma once
// The small part of a C++ support library Tarn needs, over compiler builtins.
// Lives in tarn::support so it never collides with a host standard library.
#include "support/types.h"

namespace tarn::support {

template <typename T> struct remove_reference { using type = T; };
template <typename T> struct remove_reference<T&> { using type = T; };
template <typename T> struct remove_reference<T&&> { using type = T; };
template <typename T> using remove_reference_t = typename remove_reference<T>::type;

template <typename T> struct remove_cv { using type = T; };
template <typename T> struct remove_cv<const T> { using type = T; };
template <typename T> struct remove_cv<volatile T> { using type = T; };
template <typename T> struct remove_cv<const volatile T> { using type = T; };
template <typename T> using remove_cv_t = typename remove_cv<T>::type;

template <typename A, typename B> inline constexpr bool is_same_v = false;
template <typename A> inline constexpr bool is_same_v<A, A> = true;

template <bool B, typename T = void> struct enable_if {};
template <typename T> struct enable_if<true, T> { using type = T; };
template <bool B, typename T = void> using enable_if_t = typename enable_if<B, T>::type;

template <typename T> inline constexpr bool is_trivially_copyable_v = __is_trivially_copyable(T);
template <typename T> inline constexpr bool is_standard_layout_v = __is_standard_layout(T);
template <typename T> inline constexpr bool is_integral_v = false;
#define TARN_INTEGRAL(t) template <> inline constexpr bool is_integral_v<t> = true
TARN_INTEGRAL(bool);
TARN_INTEGRAL(char);
TARN_INTEGRAL(signed char);
TARN_INTEGRAL(unsigned char);
TARN_INTEGRAL(short);
TARN_INTEGRAL(unsigned short);
TARN_INTEGRAL(int);
TARN_INTEGRAL(unsigned);
TARN_INTEGRAL(long);
TARN_INTEGRAL(unsigned long);
TARN_INTEGRAL(long long);
TARN_INTEGRAL(unsigned long long);
TARN_INTEGRAL(char16_t);
TARN_INTEGRAL(char32_t);
#undef TARN_INTEGRAL
template <typename T> inline constexpr bool is_unsigned_v = is_integral_v<T> ? T(-1) > T(0) : false;

template <typename T> constexpr remove_reference_t<T>&& move(T&& t) noexcept {
	return static_cast<remove_reference_t<T>&&>(t);
}
template <typename T> constexpr T&& forward(remove_reference_t<T>& t) noexcept { return static_cast<T&&>(t); }
template <typename T> constexpr T&& forward(remove_reference_t<T>&& t) noexcept { return static_cast<T&&>(t); }
template <typename T> constexpr void swap(T& a, T& b) noexcept {
	T t = move(a);
	a = move(b);
	b = move(t);
}
template <typename T> constexpr const T& min(const T& a, const T& b) { return b < a ? b : a; }
template <typename T> constexpr const T& max(const T& a, const T& b) { return a < b ? b : a; }

// A fixed-size array with bounds known to the type.
template <typename T, size_t N> struct array {
	T elems[N];
	constexpr size_t size() const { return N; }
	constexpr T& operator[](size_t i) { return elems[i]; }
	constexpr const T& operator[](size_t i) const { return elems[i]; }
	constexpr T* begin() { return elems; }
	constexpr T* end() { return elems + N; }
	constexpr const T* begin() const { return elems; }
	constexpr const T* end() const { return elems + N; }
};

// A view of bytes owned by someone else; every access that can fail is checked.
struct byte_span {
	const uint8_t* data = nullptr;
	size_t len = 0;
	constexpr byte_span() = default;
	constexpr byte_span(const void* d, size_t l) : data(static_cast<const uint8_t*>(d)), len(l) {}
	constexpr bool has(size_t off, size_t n) const { return off <= len && n <= len - off; }
	constexpr byte_span sub(size_t off, size_t n) const {
		return has(off, n) ? byte_span(data + off, n) : byte_span();
	}
};

} // namespace tarn::support

// Placement new: the only form of new Tarn uses. The host build takes it from <new>.
#if defined(TARN_EFI)
inline void* operator new(size_t, void* p) noexcept { return p; }
inline void* operator new[](size_t, void* p) noexcept { return p; }
#else
#include <new>
#endif

// The containing record of an embedded member.
#define container_of(ptr, type, member) (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))
