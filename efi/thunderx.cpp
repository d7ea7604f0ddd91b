// The ThunderX board configuration protocol, optional, and the MAC addresses it gives
// the ThunderX driver.
#include "core/platform.h"
#include "efi/env.h"
#include "efi/protocols/thunderx.h"

namespace tarn {

efi_thunder_config_protocol* efi_thunder_config;
EFI_REQUEST_PROTOCOL(EFI_PROTOCOL_ORDER_THUNDERX)
efi_thunder_config_protocol_entry = {
	.guid = EFI_THUNDER_CONFIG_PROTOCOL_GUID,
	.protocol = reinterpret_cast<void**>(&efi_thunder_config),
	.required = 0,
};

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
