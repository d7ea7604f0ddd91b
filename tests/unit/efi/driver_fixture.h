#pragma once
// Tarn's environment recorded against a fresh fake firmware, its driver binding
// installed; and firmware handles with device paths, some of them held by a fake
// firmware driver, as the driver model meets them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include "tests/unit/efi/fixture.h"
#include "efi/drivers/model.h"
#include "efi/protocols/driver_binding.h"

namespace tarn {

// A firmware driver that holds one protocol of the handles it supports BY_DRIVER.
struct fake_firmware_driver {
	efi_driver_binding_protocol binding{};
	efi_handle image = nullptr;  // its image, carrying Loaded Image
	efi_handle handle = nullptr; // where the binding sits
	efi_loaded_image_protocol loaded{};
	efi_guid held{};
	std::vector<efi_handle> bound;
	// Called inside Stop, before it lets go.
	std::function<void(efi_handle)> on_stop;

	static fake_firmware_driver* of(efi_driver_binding_protocol* b) {
		return reinterpret_cast<fake_firmware_driver*>(b);
	}
	static efi_status EFIAPI supported(efi_driver_binding_protocol* self, efi_handle c, efi_device_path_protocol*) {
		return fake_efi::current->find(c, of(self)->held) ? EFI_SUCCESS : EFI_UNSUPPORTED;
	}
	static efi_status EFIAPI start(efi_driver_binding_protocol* self, efi_handle c, efi_device_path_protocol*) {
		void* intf;
		efi_status st = efi_systab->boot_services->open_protocol(c, &of(self)->held, &intf, of(self)->handle, c,
									 EFI_OPEN_PROTOCOL_BY_DRIVER);
		if (!efi_is_error(st))
			of(self)->bound.push_back(c);
		return st;
	}
	static efi_status EFIAPI stop(efi_driver_binding_protocol* self, efi_handle c, uintptr_t, efi_handle*) {
		fake_firmware_driver* d = of(self);
		if (d->on_stop)
			d->on_stop(c);
		d->bound.erase(std::remove(d->bound.begin(), d->bound.end(), c), d->bound.end());
		return efi_systab->boot_services->close_protocol(c, &d->held, d->handle, c);
	}

	// Installs the driver; with `separate_handle` the binding sits on a handle of its
	// own rather than on the image handle.
	void install(fake_efi& fw, const efi_guid& guid, bool separate_handle = false) {
		held = guid;
		binding.supported = supported;
		binding.start = start;
		binding.stop = stop;
		loaded.revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
		fw.install(&image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
		handle = separate_handle ? fw.new_handle() : image;
		binding.image_handle = image;
		binding.driver_binding_handle = handle;
		fw.install(&handle, EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding);
	}
};

class EfiDriverTest : public EfiTest {
protected:
	std::vector<std::vector<uint8_t>> paths;

	void SetUp() override {
		EfiTest::SetUp();
		fw.make_image(simple_path());
		ASSERT_EQ(efi_init(fw.image, &fw.systab), EFI_SUCCESS);
	}
	void TearDown() override {
		efi_unload(fw.image);
		EfiTest::TearDown();
	}

	efi_driver_binding_protocol* binding() {
		auto* intf = fw.find(fw.image, EFI_DRIVER_BINDING_PROTOCOL_GUID);
		return intf ? static_cast<efi_driver_binding_protocol*>(intf->interface) : nullptr;
	}

	// A device path: one hardware node per byte of `nodes`, then the end node.
	static std::vector<uint8_t> path_of(std::initializer_list<uint8_t> nodes) {
		std::vector<uint8_t> p;
		for (uint8_t n : nodes)
			p.insert(p.end(), {HARDWARE_DEVICE_PATH, 1, 6, 0, n, 0});
		p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
		return p;
	}
	// A handle carrying a device path and the given protocols.
	efi_handle make_handle(std::vector<uint8_t> path, std::initializer_list<std::pair<efi_guid, void*>> protocols) {
		paths.push_back(std::move(path));
		efi_handle h = nullptr;
		fw.install(&h, EFI_DEVICE_PATH_PROTOCOL_GUID, paths.back().data());
		for (auto& [g, p] : protocols)
			fw.install(&h, g, p);
		return h;
	}
};

} // namespace tarn
