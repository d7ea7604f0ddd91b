// EAPOL-Key messages through a station at each stage of the handshake (associated and
// waiting for message 1, after message 1, keys in place) on a WPA network (TKIP, the
// 0xFE descriptor) and a WPA2 one (CCMP, descriptor 2), each delivered over the air in a
// data frame from the access point, so that messages 1 and 3 and the group messages are
// reached with MICs and key data that hold. The first byte picks the stage and the
// network; messages follow, each as a flags byte, a 16-bit little-endian length and the
// key descriptor with its key data. Flags: 1 the access point encrypts the key data under
// its KEK (the key data length following), 2 it fills in the MIC under its KCK, 4 the
// replay counter is the one after its last, 8 the nonce is its own, 16 the frame goes
// under the pairwise cipher.
#include <stdlib.h>
#include <string.h>
#include "net/eapol.h"
#include "net/if_ether.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/platform/wlan_station.h"

using namespace tarn;
using namespace tarn::test;

namespace {

const wlan_stage STAGES[] = {wlan_stage::handshaking, wlan_stage::after_msg1, wlan_stage::up};
constexpr unsigned NR_STAGES = sizeof(STAGES) / sizeof(STAGES[0]);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	fuzz_runtime_init_once();
	if (size < 1 || size > 4096)
		return 0;
	wlan_stage stage = STAGES[data[0] % NR_STAGES];
	wlan_sec sec = (data[0] / NR_STAGES) % 2 ? wlan_sec::ccmp : wlan_sec::tkip;
	wlan_station* st = wlan_station_at(sec, stage);
	size_t at = 1;
	fuzz_record r;
	while (fuzz_next_record(data, size, &at, &r)) {
		wlan_bytes desc(r.data, r.data + r.len);
		uint8_t flags = r.flags;
		if ((flags & 4) && desc.size() >= 13) {
			uint64_t counter = ++st->replay;
			for (unsigned i = 0; i < 8; i++)
				desc[5 + i] = uint8_t(counter >> (56 - 8 * i));
		}
		if ((flags & 8) && desc.size() >= 45)
			memcpy(&desc[13], st->anonce, WPA_NONCE_LEN);
		// A message 1 names the nonce the access point derives its PTK with.
		if (desc.size() >= 45 && (desc[2] & EAPOL_KEY_INFO_TYPE) && !(desc[1] & 1))
			memcpy(st->anonce, &desc[13], WPA_NONCE_LEN);
		if ((flags & 1) && desc.size() >= WPA_KEY_DESC_LEN) {
			wlan_bytes plain(desc.begin() + WPA_KEY_DESC_LEN, desc.end());
			wlan_bytes sealed = st->key_data_encrypt(plain, &desc[45]);
			desc.resize(WPA_KEY_DESC_LEN);
			desc[93] = uint8_t(sealed.size() >> 8);
			desc[94] = uint8_t(sealed.size());
			desc.insert(desc.end(), sealed.begin(), sealed.end());
		}
		wlan_bytes frame = {2, EAPOL_TYPE_KEY, uint8_t(desc.size() >> 8), uint8_t(desc.size())};
		frame.insert(frame.end(), desc.begin(), desc.end());
		if (flags & 2)
			st->eapol_sign(frame);
		wlan_bytes air = st->data(ETH_P_EAPOL, frame, flags & 16);
		st->hear(air.empty() ? st->data(ETH_P_EAPOL, frame, false) : air);
		st->run(4);
	}
	st->run(8, 64);
	return 0;
}
