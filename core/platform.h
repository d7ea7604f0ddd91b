#pragma once
// What the lower layers call and the layers above them supply, declared once here so
// that core/ and net/ never include efi/ or shell/: the firmware's services (efi/, or
// tests/platform in the host build), the SAN disks handed to the firmware, and the
// command line.
#include "support/types.h"

namespace tarn {

struct uri;

// Allocates (ptr 0), resizes or frees (size 0) a page-granular block of firmware memory
// below 4 GiB, identity-mapped so devices can reach it. Resizing keeps the first
// min(old, new) bytes. Failure returns 0 and leaves the old block as it was. Size 0
// returns UNOWHERE, which is also accepted as "no block".
void* user_realloc(void* ptr, size_t size);
inline void* const UNOWHERE = reinterpret_cast<void*>(~uintptr_t(0));
inline void* umalloc(size_t size) { return user_realloc(nullptr, size); }
inline void ufree(void* ptr) { user_realloc(ptr, 0); }

// Seconds since 1970-01-01 00:00:00, the firmware clock taken as UTC; 0 on failure.
int64_t efi_get_time();

// Resets the machine (warm when nonzero); returns only if the firmware did not reset.
void efi_reboot(int warm);

// Noise for the random bit generator. Keep enable, the samples and disable together:
// between enable and disable the firmware's own events may run.
int efi_entropy_enable();
int efi_get_noise(uint8_t* noise);
void efi_entropy_disable();

// The ThunderX board configuration protocol's MAC address of LMAC `lmac` of BGX `bgx` on
// `node`, as a 48-bit number (first byte most significant); false when the firmware has
// no such protocol or gives no answer.
bool efi_thunder_board_mac(unsigned node, unsigned bgx, unsigned lmac, uint64_t* mac);

// SAN disks handed to the firmware (efi/expose/block.cpp). Hooking returns the drive
// number in use, or an error number.
int efi_block_hook(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
void efi_block_unhook(unsigned int drive);
int efi_block_describe();
int efi_block_boot(unsigned int drive, const char* filename);

// The command line (shell/): scripts and the boot flow run lines through it.
// Stop levels a command can leave for its callers.
constexpr int SHELL_STOP_COMMAND = 1;          // end the current command line
constexpr int SHELL_STOP_COMMAND_SEQUENCE = 2; // end the script or the shell
void shell_stop(int level);
// True when a stop of at least `level` is pending; consumes it unless it is greater.
bool shell_stopped(int level);
// Runs one command line; the status of the last command that ran.
int system(const char* line);
// The interactive loop; the status of the last line run.
int shell();
// 0 when `key` (any key when 0) arrived within `timeout` ticks (0 waits forever),
// ETIMEDOUT when none did, ECANCELED when another key came.
int prompt_for_key(const char* text, unsigned long timeout, int key);

} // namespace tarn
