#pragma once
// Firmware NIC handles bound by Tarn, a test NIC on each that the "SNP" net driver
// exposes, the fake firmware's image loader, and Tarn's own claim held as during its
// run. Host headers come first.
//
// Each NIC handle is bound through the driver model: a test firmware driver takes the
// handle and registers the test NIC below it.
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
	};
	std::vector<bound> nics;
	std::vector<image*> registered;
	int marker = 0;

	void SetUp() override {
		EfiTest::SetUp();
		fw.make_image(simple_path());
		efi_image_handle = fw.image;
		ASSERT_EQ(efi_driver_install(), 0);
		efi_snp_add_claim(+1);
	}
	void TearDown() override {
		for (auto* img : registered) {
			unregister_image(img);
			image_put(img);
		}
		while (!nics.empty())
			remove_nic(nics.back().nic);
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
		bound b{nullptr, nullptr};
		fw.install(&b.handle, EFI_DEVICE_PATH_PROTOCOL_GUID, nic_path.data());
		fw.install(&b.handle, TEST_NIC_PROTOCOL_GUID, &marker);
		test_efi_nic_mac = mac;
		test_efi_nic_started = nullptr;
		EXPECT_EQ(fw.bs.connect_controller(b.handle, nullptr, nullptr, 0), EFI_SUCCESS);
		b.nic = test_efi_nic_started;
		test_nic* nic = b.nic;
		nics.push_back(b);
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
			fw.bs.disconnect_controller(it->handle, nullptr, nullptr);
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
