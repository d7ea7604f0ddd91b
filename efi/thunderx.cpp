// The board configuration protocol's MAC addresses for the ThunderX driver.
#include "core/platform.h"
#include "efi/env.h"
#include "efi/protocols/thunderx.h"

namespace tarn {

bool efi_thunder_board_mac(unsigned node, unsigned bgx, unsigned lmac, uint64_t* mac) {
	if (!efi_thunder_config || !efi_thunder_config->get_config)
		return false;
	uint64_t result = 0;
	efi_status st = efi_thunder_config->get_config(efi_thunder_config, node, bgx, lmac, EFI_THUNDER_CONFIG_MAC,
						       EFI_THUNDER_CONFIG_MAC_SIZE, &result);
	if (st != 0)
		return false;
	*mac = result;
	return true;
}

} // namespace tarn
