// Weak stand-ins for services that other modules of Tarn provide. Each real definition
// overrides its stand-in at link time; delete a stand-in once its owner is in the tree.

namespace tarn {

// The firmware reset did not happen.
__attribute__((weak)) void efi_reboot(int) {}

} // namespace tarn
