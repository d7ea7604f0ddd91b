#pragma once
// The "efi" tick source and its startup entry "efi_tick".
namespace tarn {

unsigned long efi_currticks();
void efi_udelay(unsigned long usecs);
void efi_tick_startup();
void efi_tick_shutdown(int flags);

} // namespace tarn
