// A probe that Tarn starts as an operating-system loader would be started: it prints
// its load options, lists the file system on its device handle and reads one other
// file from it, and makes one ARP round trip through the Simple Network on that
// handle. Each step prints one line the system test waits for; the result is success
// only when every step worked.
#include "efi/efi.h"
#include "efi/protocols/loaded_image.h"
#include "efi/protocols/simple_file_system.h"
#include "efi/protocols/simple_network.h"
#include "efi/protocols/simple_text_output.h"

using namespace tarn;

namespace {

efi_system_table* st;

// The test namespace's server; the probe asks it for its MAC address.
constexpr uint8_t server_ip[4] = {192, 168, 73, 1};

void print16(const char16_t* text) { st->con_out->output_string(st->con_out, const_cast<char16_t*>(text)); }

void print(const char* text) {
	char16_t buf[128];
	size_t n = 0;
	for (; *text; text++) {
		if (*text == '\n')
			buf[n++] = u'\r';
		buf[n++] = static_cast<char16_t>(*text);
		if (n >= 120) {
			buf[n] = 0;
			print16(buf);
			n = 0;
		}
	}
	buf[n] = 0;
	print16(buf);
}

void print_num(uint64_t v) {
	char buf[24];
	size_t n = sizeof(buf) - 1;
	buf[n] = 0;
	do {
		buf[--n] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v && n);
	print(buf + n);
}

void print_hex8(uint8_t v) {
	const char* digits = "0123456789abcdef";
	char buf[3] = {digits[v >> 4], digits[v & 15], 0};
	print(buf);
}

bool same16(const char16_t* a, const char16_t* b, size_t n) {
	for (size_t i = 0; i < n; i++) {
		if (a[i] != b[i])
			return false;
	}
	return true;
}

efi_boot_services* bs() { return st->boot_services; }

template <typename T> T* protocol(efi_handle handle, const efi_guid& guid) {
	void* intf = nullptr;
	if (efi_is_error(bs()->handle_protocol(handle, &guid, &intf)))
		return nullptr;
	return static_cast<T*>(intf);
}

// The first word of the load options is our own image name; the rest is the command line.
const char16_t* own_name;
size_t own_name_len;

bool show_load_options(efi_loaded_image_protocol* loaded) {
	auto* text = static_cast<const char16_t*>(loaded->load_options);
	size_t chars = loaded->load_options_size / 2;
	if (!text || chars == 0 || text[chars - 1] != 0) {
		print("probe: no load options\n");
		return false;
	}
	own_name = text;
	while (text[own_name_len] && text[own_name_len] != u' ')
		own_name_len++;
	const char16_t* args = text + own_name_len + (text[own_name_len] ? 1 : 0);
	print("probe: load options: ");
	print16(args);
	print("\n");
	return true;
}

bool read_files(efi_handle device) {
	auto* fs = protocol<efi_simple_file_system_protocol>(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
	efi_file_protocol* root = nullptr;
	if (!fs || efi_is_error(fs->open_volume(fs, &root))) {
		print("probe: no file system\n");
		return false;
	}
	alignas(8) static uint8_t entry[512];
	static char16_t other[128];
	bool found = false;
	for (int i = 0; i < 32; i++) {
		uintptr_t size = sizeof(entry);
		if (efi_is_error(root->read(root, &size, entry)) || size == 0)
			break;
		auto* info = reinterpret_cast<efi_file_info*>(entry);
		print("probe: file ");
		print16(info->file_name);
		print(" ");
		print_num(info->file_size);
		print("\n");
		bool self = same16(info->file_name, own_name, own_name_len) && info->file_name[own_name_len] == 0;
		if (!self && !found) {
			size_t n = 0;
			for (; info->file_name[n] && n < 127; n++)
				other[n] = info->file_name[n];
			other[n] = 0;
			found = true;
		}
	}
	// Booted on its own (autoboot), the probe is the only image.
	if (!found) {
		print("probe: no other file\n");
		return true;
	}
	efi_file_protocol* file = nullptr;
	if (efi_is_error(root->open(root, &file, other, EFI_FILE_MODE_READ, 0))) {
		print("probe: cannot open file\n");
		return false;
	}
	static uint8_t data[4096];
	uint64_t total = 0;
	for (int i = 0; i < 1 << 16; i++) {
		uintptr_t size = sizeof(data);
		if (efi_is_error(file->read(file, &size, data)) || size == 0)
			break;
		total += size;
	}
	file->close(file);
	print("probe: read ");
	print16(other);
	print(" ");
	print_num(total);
	print(" bytes\n");
	return total > 0;
}

bool arp_round_trip(efi_handle device) {
	auto* snp = protocol<efi_simple_network_protocol>(device, EFI_SIMPLE_NETWORK_PROTOCOL_GUID);
	if (!snp) {
		print("probe: no simple network\n");
		return false;
	}
	if (snp->mode->state == EfiSimpleNetworkStopped && efi_is_error(snp->start(snp))) {
		print("probe: start failed\n");
		return false;
	}
	if (snp->mode->state != EfiSimpleNetworkInitialized && efi_is_error(snp->initialize(snp, 0, 0))) {
		print("probe: initialize failed\n");
		return false;
	}
	const uint8_t* mac = snp->mode->current_address.addr;
	// An ARP probe (sender address 0.0.0.0): the probe has no address of its own.
	static uint8_t frame[60];
	uint8_t* arp = frame + 14;
	const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
	for (int i = 0; i < 8; i++)
		arp[i] = head[i];
	for (int i = 0; i < 6; i++)
		arp[8 + i] = mac[i];
	for (int i = 0; i < 4; i++)
		arp[24 + i] = server_ip[i];
	efi_mac_address broadcast{};
	for (int i = 0; i < 6; i++)
		broadcast.addr[i] = 0xff;
	uint16_t proto = 0x0806;
	efi_status s = efi_error(0);
	for (int tries = 0; tries < 100; tries++) {
		s = snp->transmit(snp, 14, sizeof(frame), frame, nullptr, &broadcast, &proto);
		if (s != EFI_NOT_READY)
			break;
		bs()->stall(1000);
	}
	if (efi_is_error(s)) {
		print("probe: transmit failed\n");
		return false;
	}
	static uint8_t rx[1600];
	// Up to five seconds, resending once a second.
	for (int ms = 0; ms < 5000; ms++) {
		void* done = nullptr;
		snp->get_status(snp, nullptr, &done);
		uintptr_t size = sizeof(rx), header = 0;
		uint16_t type = 0;
		if (snp->receive(snp, &header, &size, rx, nullptr, nullptr, &type) == EFI_SUCCESS && type == 0x0806 &&
		    size >= 14 + 28 && header == 14) {
			const uint8_t* r = rx + 14;
			bool reply = r[6] == 0 && r[7] == 2;
			bool from_server = r[14] == server_ip[0] && r[15] == server_ip[1] && r[16] == server_ip[2] &&
					   r[17] == server_ip[3];
			if (reply && from_server) {
				print("probe: arp reply from 192.168.73.1 at ");
				for (int i = 0; i < 6; i++) {
					print_hex8(r[8 + i]);
					if (i < 5)
						print(":");
				}
				print("\n");
				return true;
			}
		}
		if (ms % 1000 == 999)
			snp->transmit(snp, 14, sizeof(frame), frame, nullptr, &broadcast, &proto);
		bs()->stall(1000);
	}
	print("probe: no arp reply\n");
	return false;
}

} // namespace

extern "C" efi_status EFIAPI efi_main(efi_handle image, efi_system_table* systab) {
	st = systab;
	auto* loaded = protocol<efi_loaded_image_protocol>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
	if (!loaded) {
		print("probe: no loaded image\n");
		return EFI_LOAD_ERROR;
	}
	bool ok = show_load_options(loaded);
	ok = read_files(loaded->device_handle) && ok;
	ok = arp_round_trip(loaded->device_handle) && ok;
	print(ok ? "probe: success\n" : "probe: failure\n");
	return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
