// A probe that Tarn starts as an operating-system loader would be started: it prints
// its load options, lists the file system on its device handle and reads one other
// file from it (printing its size and CRC-32), and makes one ARP round trip through the Simple Network on that
// handle. Each step prints one line the system test waits for; the result is success
// only when every step worked. Where Tarn installed PXE Base Code and its download
// protocol, it also reads the cached DHCP answer, fetches a file by Mtftp, makes a
// UDP round trip to the namespace's echo service and downloads a file by URI, when
// its command line or its own name asks (see wants_pxe_checks); those steps print
// their own lines and do not change the result.
#include "efi/types.h"
#include "efi/protocols/download.h"
#include "efi/protocols/loaded_image.h"
#include "efi/protocols/pxe_base_code.h"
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

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320), bit by bit.
uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t len) {
	for (size_t i = 0; i < len; i++) {
		crc ^= p[i];
		for (int bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
	}
	return crc;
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
	uint32_t crc = 0xffffffff;
	for (int i = 0; i < 1 << 16; i++) {
		uintptr_t size = sizeof(data);
		if (efi_is_error(file->read(file, &size, data)) || size == 0)
			break;
		total += size;
		crc = crc32_update(crc, data, size);
	}
	file->close(file);
	print("probe: read ");
	print16(other);
	print(" ");
	print_num(total);
	print(" bytes\n");
	// The contents, not only the size, so a test can tell a file read wrongly.
	print("probe: crc32 ");
	print16(other);
	print(" ");
	for (int shift = 24; shift >= 0; shift -= 8)
		print_hex8(static_cast<uint8_t>(~crc >> shift));
	print("\n");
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

// The network service checks run when a word of the command line, the probe's own
// name included, starts with "pxe" or "probe-pxe" (autoboot gives no other words).
bool wants_pxe_checks(efi_loaded_image_protocol* loaded) {
	auto* text = static_cast<const char16_t*>(loaded->load_options);
	size_t chars = loaded->load_options_size / 2;
	static const char16_t* const marks[] = {u"pxe", u"probe-pxe"};
	for (size_t i = 0; text && i < chars; i++) {
		if (i > 0 && text[i - 1] != u' ')
			continue;
		for (const char16_t* mark : marks) {
			size_t n = 0;
			while (mark[n] && i + n < chars && text[i + n] == mark[n])
				n++;
			if (!mark[n])
				return true;
		}
	}
	return false;
}

void print_ip(const uint8_t* a) {
	for (int i = 0; i < 4; i++) {
		print_num(a[i]);
		if (i < 3)
			print(".");
	}
}

void pxe_checks(efi_handle device) {
	auto* pxe = protocol<efi_pxe_base_code_protocol>(device, EFI_PXE_BASE_CODE_PROTOCOL_GUID);
	if (!pxe) {
		print("probe: no pxe base code\n");
		return;
	}
	efi_pxe_base_code_mode* mode = pxe->mode;
	if (mode->dhcp_ack_received) {
		// yiaddr sits 16 bytes into the BOOTP header.
		print("probe: dhcp ack address ");
		print_ip(mode->dhcp_ack.raw + 16);
		print("\n");
	} else {
		print("probe: no dhcp ack\n");
	}

	efi_ip_address server{};
	for (int i = 0; i < 4; i++)
		server.v4[i] = server_ip[i];
	static uint8_t name[] = "probe-tftp.txt";
	uint64_t size = 0;
	efi_status s = pxe->mtftp(pxe, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, 0, &size, nullptr, &server, name,
				  nullptr, 0);
	print("probe: mtftp size ");
	print_num(efi_is_error(s) ? 0 : size);
	print("\n");
	static uint8_t data[8192];
	size = sizeof(data);
	s = pxe->mtftp(pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, data, 0, &size, nullptr, &server, name, nullptr, 0);
	if (efi_is_error(s)) {
		print("probe: mtftp failed\n");
	} else {
		print("probe: mtftp read ");
		print_num(size);
		print(" bytes\n");
	}

	// One datagram to the echo service, its answer awaited for up to five seconds.
	static char ping[] = "tarn udp ping";
	uint16_t dport = 7, sport = 0;
	uintptr_t len = sizeof(ping) - 1;
	s = pxe->udp_write(pxe, EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT, &server, &dport, nullptr, nullptr, &sport,
			   nullptr, nullptr, &len, ping);
	if (efi_is_error(s)) {
		print("probe: udp write failed\n");
		return;
	}
	static char pong[64];
	for (int ms = 0; ms < 5000; ms++) {
		efi_ip_address from = server;
		uint16_t from_port = 7, to_port = sport;
		uintptr_t got = sizeof(pong) - 1;
		s = pxe->udp_read(pxe, EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_IP, nullptr, &to_port, &from, &from_port,
				  nullptr, nullptr, &got, pong);
		if (s == EFI_SUCCESS) {
			pong[got] = 0;
			print("probe: udp echo ");
			print(pong);
			print("\n");
			return;
		}
		bs()->stall(1000);
	}
	print("probe: no udp echo\n");
}

struct download_state {
	uint64_t bytes;
	bool finished;
	efi_status status;
};

efi_status EFIAPI download_data(void* ctx, void*, uintptr_t len, uint64_t) {
	static_cast<download_state*>(ctx)->bytes += len;
	return EFI_SUCCESS;
}

void EFIAPI download_finish(void* ctx, efi_status status) {
	auto* d = static_cast<download_state*>(ctx);
	d->finished = true;
	d->status = status;
}

void download_check(efi_handle device) {
	auto* dl = protocol<tarn_download_protocol>(device, TARN_DOWNLOAD_PROTOCOL_GUID);
	if (!dl) {
		print("probe: no download protocol\n");
		return;
	}
	static char url[] = "http://192.168.73.1/hello.txt";
	static download_state state;
	void* file = nullptr;
	if (efi_is_error(dl->start(dl, url, download_data, download_finish, &state, &file))) {
		print("probe: download start failed\n");
		return;
	}
	for (int i = 0; i < 200000 && !state.finished; i++)
		dl->poll(dl);
	if (!state.finished) {
		dl->abort(dl, file, EFI_TIMEOUT);
		print("probe: download unfinished\n");
		return;
	}
	print("probe: download ");
	print_num(state.bytes);
	print(efi_is_error(state.status) ? " bytes, failed\n" : " bytes, done\n");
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
	if (wants_pxe_checks(loaded)) {
		pxe_checks(loaded->device_handle);
		download_check(loaded->device_handle);
	}
	print(ok ? "probe: success\n" : "probe: failure\n");
	return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
