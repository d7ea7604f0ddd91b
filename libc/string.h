#pragma once
// Tarn's own string and memory routines, used by both builds. In the efi build the
// compiler's implicit calls (memcpy, memset, memmove, memcmp) are routed here too.
#include "support/types.h"

namespace tarn {

void* memcpy(void* dest, const void* src, size_t len);
void* memmove(void* dest, const void* src, size_t len);
void* memset(void* dest, int c, size_t len);
int memcmp(const void* a, const void* b, size_t len);
void* memchr(const void* s, int c, size_t len);
void* memswap(void* a, void* b, size_t len);

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t max);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t max);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
char* strcpy(char* dest, const char* src);
char* strncpy(char* dest, const char* src, size_t max);
char* strcat(char* dest, const char* src);

// Compares secrets in time independent of where they differ.
int memcmp_consttime(const void* a, const void* b, size_t len);
// Wipes a secret so that the compiler cannot drop the stores.
void memzero_explicit(void* p, size_t len);

} // namespace tarn
