// The device path of every exposed device: its firmware NIC's path with a MAC address
// node, so the firmware places the child handle under the NIC.
#include "efi/expose/snp.h"
#include "core/malloc.h"
#include "efi/drivers/model.h"
#include "efi/env.h"
#include "libc/string.h"
#include "net/netdevice.h"

namespace tarn {

// The parent's path, a MAC address node, the end node.
efi_device_path_protocol* efi_snp_path(efi_snp_device* snpdev) {
	const efi_device_path_protocol* parent = snpdev->efidev->path;
	size_t prefix = efi_devpath_len(parent) - sizeof(efi_device_path_protocol);
	constexpr size_t mac_len = 37;
	auto* path = static_cast<uint8_t*>(zalloc(prefix + mac_len + sizeof(efi_device_path_protocol)));
	if (!path)
		return nullptr;
	memcpy(path, parent, prefix);
	uint8_t* mac = path + prefix;
	mac[0] = MESSAGING_DEVICE_PATH;
	mac[1] = 11;
	mac[2] = mac_len;
	mac[3] = 0;
	memcpy(mac + 4, snpdev->netdev->ll_addr, snpdev->netdev->ll_protocol->ll_addr_len);
	mac[4 + 32] = snpdev->mode.if_type;
	uint8_t* end = mac + mac_len;
	end[0] = END_DEVICE_PATH_TYPE;
	end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
	end[2] = sizeof(efi_device_path_protocol);
	end[3] = 0;
	return reinterpret_cast<efi_device_path_protocol*>(path);
}

} // namespace tarn
