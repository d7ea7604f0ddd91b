#pragma once
// A firmware NIC handle bound by Tarn, test NICs below it that the "SNP" net driver
// exposes, the fake firmware's image loader, and Tarn's own claim held as during its
// run. Host headers come first.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "tests/platform/fake_efi_image.h"
#include "tests/platform/test_nic.h"
#include "tests/unit/efi/efi_fixture.h"
#include "tests/unit/net/net_test.h"
#include "core/image.h"
#include "efi/efi_driver.h"
#include "efi/efi_platform.h"
#include "efi/efi_snp.h"
#include "net/netdevice.h"

namespace tarn {

// Binds a firmware handle for the tests until the driver model does it itself.
void efidev_stand_in_add(efi_device* efidev);
void efidev_stand_in_del(efi_device* efidev);

class ExposeTest : public EfiTest {
protected:
	fake_efi_images images;
	efi_device efidev{};
	std::vector<uint8_t> nic_path = simple_path();
	std::vector<test_nic*> nics;
	std::vector<image*> registered;

	void SetUp() override {
		EfiTest::SetUp();
		fw.make_image(simple_path());
		efi_image_handle = fw.image;
		efidev.device = nullptr;
		fw.install(&efidev.device, EFI_DEVICE_PATH_PROTOCOL_GUID, nic_path.data());
		efidev.path = reinterpret_cast<efi_device_path_protocol*>(nic_path.data());
		INIT_LIST_HEAD(&efidev.dev.children);
		efidev_stand_in_add(&efidev);
		efi_snp_add_claim(+1);
	}
	void TearDown() override {
		for (auto* img : registered) {
			unregister_image(img);
			image_put(img);
		}
		for (auto it = nics.rbegin(); it != nics.rend(); ++it)
			test_nic_remove(*it);
		efidev_stand_in_del(&efidev);
		efi_snp_add_claim(-1);
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		for (auto& f : images.faults)
			ADD_FAILURE() << "image misuse: " << f;
		EfiTest::TearDown();
	}

	// A registered test NIC on the firmware handle, exposed by the "SNP" net driver.
	test_nic* add_nic(const uint8_t* mac = net_test::mac_a, bool open = true) {
		test_nic* nic = test_nic_alloc(mac);
		nic->dev.parent = &efidev.dev;
		nics.push_back(nic);
		EXPECT_EQ(test_nic_register(nic), 0);
		if (open) {
			EXPECT_EQ(netdev_open(nic->netdev), 0);
		}
		return nic;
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
