#pragma once
// Firmware NIC handles bound by Tarn, a test NIC on each that the "SNP" net driver
// exposes, the fake firmware's image loader, and Tarn's own claim held as during its
// run. Host headers come first.
//
// Each NIC handle is bound through the driver model when it is linked (a test firmware
// driver takes the handle and registers the test NIC below it), else through the
// stand-in record of bound handles.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "tests/platform/fake_efi_image.h"
#include "tests/platform/test_nic.h"
#include "tests/unit/efi/fixture.h"
#include "tests/unit/net/net_test.h"
#include "core/image.h"
#include "efi/drivers/model.h"
#include "core/platform.h"
#include "efi/expose/snp.h"
#include "net/netdevice.h"

namespace tarn {

// Present once the driver model is linked.
int efi_driver_install() __attribute__((weak));
void efi_driver_uninstall() __attribute__((weak));
// The stand-in record of bound handles, until then.
void efidev_stand_in_add(efi_device* efidev);
void efidev_stand_in_del(efi_device* efidev);

// Marks a handle as a firmware NIC of the tests; the test firmware driver binds it.
constexpr efi_guid TEST_NIC_PROTOCOL_GUID = {0x7e57c0de, 0x0001, 0x4e1c, {0x9a, 0x1b, 0, 0, 0, 0, 0, 1}};
// The NIC the test firmware driver registers next, and the one it registered.
extern const uint8_t* test_efi_nic_mac;
extern test_nic* test_efi_nic_started;

class ExposeTest : public EfiTest {
protected:
	fake_efi_images images;
	std::vector<uint8_t> nic_path = simple_path();
	struct bound {
		efi_handle handle;
		test_nic* nic;
		std::unique_ptr<efi_device> stand_in; // without the driver model
	};
	std::vector<bound> nics;
	std::vector<image*> registered;
	int marker = 0;

	static bool driver_model() { return efi_driver_install != nullptr; }

	void SetUp() override {
		EfiTest::SetUp();
		fw.make_image(simple_path());
		efi_image_handle = fw.image;
		if (driver_model()) {
			ASSERT_EQ(efi_driver_install(), 0);
		}
		efi_snp_add_claim(+1);
	}
	void TearDown() override {
		for (auto* img : registered) {
			unregister_image(img);
			image_put(img);
		}
		while (!nics.empty())
			remove_nic(nics.back().nic);
		if (driver_model())
			efi_driver_uninstall();
		efi_snp_add_claim(-1);
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		EXPECT_TRUE(list_empty(&net_devices));
		for (auto& f : images.faults)
			ADD_FAILURE() << "image misuse: " << f;
		EfiTest::TearDown();
	}

	// A registered test NIC on a new firmware handle, exposed by the "SNP" net driver.
	test_nic* add_nic(const uint8_t* mac = net_test::mac_a, bool open = true) {
		bound b{nullptr, nullptr, nullptr};
		fw.install(&b.handle, EFI_DEVICE_PATH_PROTOCOL_GUID, nic_path.data());
		fw.install(&b.handle, TEST_NIC_PROTOCOL_GUID, &marker);
		if (driver_model()) {
			test_efi_nic_mac = mac;
			test_efi_nic_started = nullptr;
			EXPECT_EQ(fw.bs.connect_controller(b.handle, nullptr, nullptr, 0), EFI_SUCCESS);
			b.nic = test_efi_nic_started;
		} else {
			b.stand_in = std::make_unique<efi_device>();
			b.stand_in->device = b.handle;
			b.stand_in->path = reinterpret_cast<efi_device_path_protocol*>(nic_path.data());
			INIT_LIST_HEAD(&b.stand_in->dev.children);
			efidev_stand_in_add(b.stand_in.get());
			b.nic = test_nic_alloc(mac);
			b.nic->dev.parent = &b.stand_in->dev;
			EXPECT_EQ(test_nic_register(b.nic), 0);
		}
		test_nic* nic = b.nic;
		nics.push_back(std::move(b));
		if (nic && open) {
			EXPECT_EQ(netdev_open(nic->netdev), 0);
		}
		return nic;
	}
	// Unbinds the NIC's handle, which unregisters and frees the NIC.
	void remove_nic(test_nic* nic) {
		for (auto it = nics.begin(); it != nics.end(); ++it) {
			if (it->nic != nic)
				continue;
			if (driver_model()) {
				fw.bs.disconnect_controller(it->handle, nullptr, nullptr);
			} else {
				test_nic_remove(nic);
				efidev_stand_in_del(it->stand_in.get());
			}
			nics.erase(it);
			return;
		}
	}
	image* add_image(const char* name, const std::string& contents, const char* cmdline = nullptr) {
		image* img = alloc_image(nullptr);
		image_set_name(img, name);
		if (cmdline)
			image_set_cmdline(img, cmdline);
		img->len = contents.size();
		img->data = user_realloc(nullptr, img->len);
		std::memcpy(img->data, contents.data(), img->len);
		EXPECT_EQ(register_image(img), 0);
		registered.push_back(img);
		return img;
	}
	template <typename T> T* protocol(efi_handle handle, const efi_guid& guid) {
		fake_efi_interface* intf = fw.find(handle, guid);
		return intf ? static_cast<T*>(intf->interface) : nullptr;
	}
};

} // namespace tarn
