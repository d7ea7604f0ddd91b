#pragma once
// Network devices handed back to the firmware: each network device Tarn drives on a
// firmware handle gets a child handle with Simple Network, the Network Interface
// Identifier with a software UNDI, Component Name 2, Load File and a device path.
#include "core/errno.h"
#include "core/list.h"
#include "core/refcnt.h"
#include "efi/types.h"
#include "efi/protocols/component_name2.h"
#include "efi/protocols/device_path.h"
#include "efi/protocols/hii_config_access.h"
#include "efi/protocols/hii_database.h"
#include "efi/protocols/load_file.h"
#include "efi/protocols/network_interface_identifier.h"
#include "efi/protocols/simple_network.h"

namespace tarn {

struct net_device;
struct efi_device;
struct settings;

constexpr unsigned EFI_SNP_TX_RING = 32;
// Frames held for a consumer that does not collect them; later ones are dropped, so an
// image that never calls Receive cannot exhaust Tarn's heap.
constexpr unsigned EFI_SNP_RX_MAX = 64;

struct efi_snp_device {
	// The exposed devices' list holds one reference, an image running on the device
	// another: the record outlives its network device's removal until both are gone.
	refcount refcnt;
	list_head list;
	net_device* netdev; // referenced
	efi_device* efidev;
	efi_handle handle;
	efi_simple_network_protocol snp;
	efi_simple_network_mode mode;
	int started;
	uint32_t interrupts;       // EFI_SIMPLE_NETWORK_*_INTERRUPT bits not yet collected
	void* tx_done[EFI_SNP_TX_RING]; // caller buffers whose transmission was accepted
	uint32_t tx_prod;
	uint32_t tx_cons;
	list_head rx; // frames waiting for the firmware-side consumer
	unsigned rx_count;
	efi_network_interface_identifier_protocol nii;
	efi_component_name2_protocol name2;
	efi_load_file_protocol load_file;
	char16_t name[12];
	char16_t driver_name[16];
	char16_t controller_name[64];
	efi_device_path_protocol* path;
	// The configuration form, on a child handle of its own (all null without one).
	efi_hii_config_access_protocol hii;
	efi_hii_package_list_header* package_list;
	efi_handle hii_child_handle;
	efi_device_path_protocol* hii_child_path;
	efi_hii_handle hii_handle;
	settings* hii_nvo; // the option store the form was built for (compared, never used)
	int removed; // the network device is gone; only the reference keeps the record
};

inline efi_snp_device* efi_snpdev_get(efi_snp_device* snpdev) {
	ref_get(&snpdev->refcnt);
	return snpdev;
}
inline void efi_snpdev_put(efi_snp_device* snpdev) { ref_put(&snpdev->refcnt); }

// Nonzero while Tarn holds the network (see efi_snp_add_claim).
int efi_snp_claimed();
// Every exposed device recomputes its state after the claim changed.
void efi_snp_claim_changed();

efi_snp_device* efi_snp_find_by_netdev(net_device* netdev);
efi_snp_device* efi_snp_find_by_handle(efi_handle handle);
// The exposed device of the network device opened last, or null.
efi_snp_device* efi_snp_last_opened();

// The firmware configuration forms of an exposed device.
int efi_snp_hii_install(efi_snp_device* snpdev);
void efi_snp_hii_uninstall(efi_snp_device* snpdev);

// The UNDI entry point of every exposed device (the CDB's IFnum picks the device).
void EFIAPI efi_undi_issue(uint64_t cdb_addr);

// Raises to TPL_CALLBACK for a scope and restores the caller's level on leaving it, so
// a method that the firmware or an image calls returns at the level it was called at.
// A caller already above TPL_CALLBACK is left where it is.
class efi_tpl_callback {
public:
	efi_tpl_callback();
	~efi_tpl_callback();
	efi_tpl_callback(const efi_tpl_callback&) = delete;
	efi_tpl_callback& operator=(const efi_tpl_callback&) = delete;

private:
	efi_tpl old_;
	bool raised_;
};

constexpr unsigned EFI_SNP_OBJECT = error_object(platform_object::efi_snp);

} // namespace tarn
