#pragma once
// Network devices handed back to the firmware: each network device Tarn drives on a
// firmware handle gets a child handle with Simple Network, the Network Interface
// Identifier with a software UNDI, Component Name 2, Load File and a device path.
#include "core/errno.h"
#include "core/list.h"
#include "core/refcnt.h"
#include "efi/owner.h"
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
	uint32_t interrupts;            // EFI_SIMPLE_NETWORK_*_INTERRUPT bits not yet collected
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

// ---- shared by the units of the exposed device -----------------------------------------
// snp.cpp owns the record's life and installs every protocol of its child handle at
// once; undi.cpp, component_name.cpp, load_file.cpp and device_path.cpp fill their own
// instance in it first.

extern list_head efi_snp_devices;

// The exposed device behind one of its protocol instances, or null when the pointer is
// not one of Tarn's (a stray one, or one kept past the device's removal).
template <typename Protocol> efi_snp_device* efi_snp_owner(Protocol efi_snp_device::*member, const Protocol* protocol) {
	return efi_owner(&efi_snp_devices, member, protocol);
}

// An error number as a firmware status; one that carries none is still a failure.
efi_status efi_snp_status(int rc);

// The Simple Network methods the UNDI commands run through.
efi_status EFIAPI efi_snp_start(efi_simple_network_protocol* snp);
efi_status EFIAPI efi_snp_stop(efi_simple_network_protocol* snp);
efi_status EFIAPI efi_snp_initialize(efi_simple_network_protocol* snp, uintptr_t, uintptr_t);
efi_status EFIAPI efi_snp_reset(efi_simple_network_protocol* snp, efi_boolean);
efi_status EFIAPI efi_snp_shutdown(efi_simple_network_protocol* snp);
efi_status EFIAPI efi_snp_station_address(efi_simple_network_protocol* snp, efi_boolean reset,
					  efi_mac_address* new_address);
efi_status EFIAPI efi_snp_get_status(efi_simple_network_protocol* snp, uint32_t* interrupts, void** tx_buffer);
efi_status EFIAPI efi_snp_transmit(efi_simple_network_protocol* snp, uintptr_t header_size, uintptr_t buffer_size,
				   void* buffer, efi_mac_address* src_addr, efi_mac_address* dest_addr,
				   uint16_t* protocol);
efi_status EFIAPI efi_snp_receive(efi_simple_network_protocol* snp, uintptr_t* header_size, uintptr_t* buffer_size,
				  void* buffer, efi_mac_address* src_addr, efi_mac_address* dest_addr,
				  uint16_t* protocol);

// The NII instance, and the "!PXE" structure grown to cover its IfNum.
void efi_undi_init(efi_snp_device* snpdev);
// The UNDI entry point of every exposed device (the CDB's IFnum picks the device).
void EFIAPI efi_undi_issue(uint64_t cdb_addr);
// Opens one NII GUID of the child handle exclusively (`site` tells the failures apart).
int efi_snp_open_nii(efi_snp_device* snpdev, const efi_guid* guid, unsigned site);
void efi_snp_close_nii(efi_snp_device* snpdev, const efi_guid* guid);
// The Component Name 2 instance and the names it reports.
void efi_snp_name_init(efi_snp_device* snpdev);
// The Load File instance.
void efi_snp_load_file_init(efi_snp_device* snpdev);
// The child handle's device path (heap), or null.
efi_device_path_protocol* efi_snp_path(efi_snp_device* snpdev);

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
