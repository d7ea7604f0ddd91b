/*
 * Classifies and converts characters by plain ASCII range tests that also work in constant
 * expressions; other values, negative ones included, are in no class and convert to themselves.
 */
#pragma once
// Character classes for the C locale.
namespace tarn {
constexpr int isdigit(int c) { return c >= '0' && c <= '9'; }
constexpr int isupper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr int islower(int c) { return c >= 'a' && c <= 'z'; }
constexpr int isalpha(int c) { return isupper(c) || islower(c); }
constexpr int isalnum(int c) { return isalpha(c) || isdigit(c); }
constexpr int isxdigit(int c) { return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The range covers tab, newline, vertical tab, form feed and carriage return.
constexpr int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr int isprint(int c) { return c >= 0x20 && c < 0x7f; }
constexpr int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }
constexpr int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }
} // namespace tarn
