// iSCSI reception: each input puts a session in one of four states (security
// negotiation, the same with mutual CHAP credentials, full feature with a read or a
// write outstanding) over a stand-in socket, then feeds it the rest as the target's
// byte stream. Input layout: [state][records of [length][length bytes]], each record
// one delivery, so PDUs arrive split and joined every way.
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/settings.h"
#include "net/resolv.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/unit/net/proto/san/iscsi_test.h"
#include "tests/unit/net/proto/san/scsi_test.h"

using namespace tarn;
using namespace tarn::iscsi_test;

namespace tarn {
RESOLVER("00") iscsi_test::target_resolver = {"TEST", iscsi_test::target_resolv};
SOCKET_OPENER("00") iscsi_test::target_opener = {SOCK_STREAM, iscsi_test::target_open};
} // namespace tarn

namespace {

void steps() {
	for (int i = 0; i < 4; i++)
		scheduler_step();
}

void store(const setting& s, const char* value) {
	if (settings_store(nullptr, &s, value, ::strlen(value)) != 0)
		abort();
}

const setting* const credentials[] = {&username_setting, &password_setting, &reverse_username_setting,
				      &reverse_password_setting};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static bool ready;
	if (!ready) {
		fuzz_runtime_init();
		store(initiator_iqn_setting, "iqn.2026-12.fuzz.tarn:init");
		ready = true;
	}
	if (size < 1)
		return 0;
	unsigned state = data[0] & 3;
	data++;
	size--;
	if (state == 1) {
		store(username_setting, "me");
		store(password_setting, "my-secret");
		store(reverse_username_setting, "tgt");
		store(reverse_password_setting, "target-secret");
	}

	{
		fake_socket sock;
		scsi_test::requester req;
		current_socket = &sock;
		std::vector<uint8_t> buf(2048, 0);
		if (xfer_open_uri_string(&req.block, "iscsi:10.0.0.2::::iqn.2026-12.fuzz.tarn:disk") == 0) {
			steps();
			if (state >= 2) {
				sock.rx(login_response(0x81, {}));
				steps();
				sock.rx(login_response(0x87, {}));
				steps();
				sock.rx(scsi_response_pdu(0, 0));
				steps();
				if (state == 2)
					req.read(0, 4, buf.data(), buf.size());
				else
					req.write(0, 4, buf.data(), buf.size());
				steps();
			}
			while (size > 0 && sock.session()) {
				size_t len = data[0];
				data++;
				size--;
				if (len > size)
					len = size;
				sock.rx(std::vector<uint8_t>(data, data + len));
				data += len;
				size -= len;
				steps();
			}
		}
		interfaces_shutdown(0, &req.data, &req.block, nullptr);
		steps();
		current_socket = nullptr;
	}
	for (const setting* s : credentials)
		delete_setting(nullptr, s);
	return 0;
}
