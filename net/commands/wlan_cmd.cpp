// "iwstat" and "iwlist": the 802.11 state of wireless devices, and a scan of the
// networks a device hears.
#include "core/process.h"
#include "core/timer.h"
#include "libc/ctype.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "core/console.h"
#include "net/commands/ifmgmt_cmd.h"
#include "net/ifmgmt.h"
#include "net/netdevice.h"
#include "net/wlan/net80211.h"
#include "shell/command.h"
#include "shell/command_order.h"
#include "shell/parseopt.h"

namespace tarn {

namespace {

// Reports the 802.11 state of wireless devices and scans for the networks they hear. Both commands
// run through ifcommon_exec, and their payloads ask net80211_get for the wireless side of each
// device; where there is none, the device is passed over as a success. A scan opens a closed
// device, probes while it polls the scheduler, prints what was found, and then closes the device
// again or returns an open one to its former channel.
constexpr unsigned IWLIST_OBJECT = error_object(platform_object::wlan_scan);
constexpr int IWLIST_EINVAL = make_error(EINVAL, IWLIST_OBJECT);
constexpr int IWLIST_ENOMEM = make_error(ENOMEM, IWLIST_OBJECT);
static_assert(IWLIST_EINVAL == -0x1c19e082 && IWLIST_ENOMEM == -0x3119e089);

struct no_options {};

// Network names arrive from the air: anything unprintable is shown as '.'.
void printable(char* out, const char* in) {
	// The output needs NET80211_ESSID_LEN + 1 bytes: copying stops at that length and the
	// terminator follows.
	size_t i = 0;
	for (; in[i] && i < NET80211_ESSID_LEN; i++)
		out[i] = isprint(static_cast<unsigned char>(in[i])) ? in[i] : '.';
	out[i] = '\0';
}

void iwstat_device(net80211_device* dev) {
	char name[NET80211_ESSID_LEN + 1];
	ifstat_netdev(dev->netdev);
	printf("  [802.11 ");
	if (net80211_is_associated(dev)) {
		printable(name, dev->essid);
		printf("SSID '%s', ", name);
	} else {
		printf("not associated, ");
	}
	// Both are indices into tables, so they are checked before use; a device with either out of
	// range is shown as "antenna off".
	if (dev->channel < dev->nr_channels && dev->rate < dev->nr_rates) {
		printf("Ch:%d Sig:%d", dev->channels[dev->channel].channel_nr, dev->last_signal);
		switch (dev->hw->signal_type) {
		case NET80211_SIGNAL_NONE:
			printf("?");
			break;
		case NET80211_SIGNAL_ARBITRARY:
			printf("/%d", dev->hw->signal_max);
			break;
		case NET80211_SIGNAL_DB:
			printf("/%d dB", dev->hw->signal_max);
			break;
		case NET80211_SIGNAL_DBM:
			printf(" dBm");
			break;
		}
		// The ratio of the two beacon intervals as a percentage: 100 sent against 125 received
		// gives 80. A received interval of zero shows 0 instead of dividing by it.
		unsigned qual = dev->rx_beacon_interval ? 100u * dev->tx_beacon_interval / dev->rx_beacon_interval : 0;
		// Rates are held in tenths of a megabit: 540 prints as 54, and 55 prints as 5 because the
		// fraction is dropped.
		printf(", Qual:%d%% Rate:%d Mbps]\n", qual, dev->rates[dev->rate] / 10);
	} else {
		printf("antenna off]\n");
	}
	if (dev->state & NET80211_WORKING) {
		printf("  [associating");
		if (dev->associating) {
			printable(name, dev->associating->essid);
			printf(" to '%s'", name);
		}
		printf("...]\n");
	}
}

void iwlist_print(net80211_device* dev, list_head* networks) {
	printf("Networks on %s:\n\n", dev->netdev->name);
	printf("[Sig] SSID                  BSSID              Ch  Crypt/Auth\n");
	for (int i = 0; i < 61; i++)
		printf("-");
	printf("\n");
	list_for_each_entry(wlan, networks, net80211_wlan, list) {
		const char* crypt = sec80211_crypto_name(wlan->crypto);
		const char* auth = sec80211_handshake_name(wlan->handshaking);
		// A network whose cipher or handshake has no name is left out, as a null pointer must not
		// reach %s.
		if (!crypt || !auth)
			continue;
		char name[NET80211_ESSID_LEN + 1], field[22];
		printable(name, wlan->essid);
		// The column is 21 characters wide. A name of 21 or more shows its first 20 and a '>', so
		// even one of exactly 21 is cut; shorter names are padded.
		if (strlen(name) >= 21) {
			memcpy(field, name, 20);
			field[20] = '>';
			field[21] = '\0';
		} else {
			snprintf(field, sizeof(field), "%-21s", name);
		}
		const uint8_t* b = wlan->bssid;
		// A negative signal is raised by 100 to fit the column without a sign: -60 shows as 40.
		printf("[%3d] %s %02x:%02x:%02x:%02x:%02x:%02x  %2d  %s  %s\n",
		       wlan->signal < 0 ? wlan->signal + 100 : wlan->signal, field, b[0], b[1], b[2], b[3], b[4], b[5],
		       wlan->channel, crypt, auth);
	}
	printf("\n");
}

int iwlist_scan(net80211_device* dev) {
	net_device* netdev = dev->netdev;
	// Kept as a channel number for net80211_change_channel; -1 records that no valid channel was
	// tuned, and nothing is then restored.
	int old_channel = dev->channel < dev->nr_channels ? dev->channels[dev->channel].channel_nr : -1;
	bool was_open = netdev_is_open(netdev);
	int rc = 0;
	if (!was_open) {
		// Raised before the open so that it already holds while the device comes up, and lowered
		// on both ways out: here if the open fails, otherwise after the close.
		dev->state |= NET80211_NO_ASSOC;
		rc = netdev_open(netdev);
		if (rc != 0) {
			dev->state &= static_cast<uint16_t>(~NET80211_NO_ASSOC);
			goto out;
		}
	}
	// An association in progress bars the scan. The jump still passes the clean-up, which closes
	// the device only if it was opened here.
	if (dev->state & NET80211_WORKING) {
		rc = IWLIST_EINVAL;
		goto close;
	}
	if (!was_open) {
		rc = net80211_prepare_probe(dev, static_cast<int>(dev->hw->bands), 0);
		if (rc != 0)
			goto close;
	}
	{
		// The scan holds its own (empty) name: the device's network name is left alone.
		net80211_probe_ctx* ctx = net80211_probe_start(dev, "", 0);
		if (!ctx) {
			rc = IWLIST_ENOMEM;
			goto close;
		}
		// Zero means the scan is still running; a negative value is an error, which is looked at
		// only after the networks have been collected.
		int step;
		// The receive path feeds the scan from the scheduler's polling.
		while ((step = net80211_probe_step(ctx)) == 0) {
			scheduler_step();
			cpu_nap();
		}
		list_head* networks = net80211_probe_finish_all(ctx);
		// Networks heard before an error are still listed, and the scan then counts as a success.
		// Hearing nothing is a failure only if the last step was negative.
		if (networks && !list_empty(networks)) {
			iwlist_print(dev, networks);
			rc = 0;
		} else {
			rc = step < 0 ? step : 0;
		}
		net80211_free_wlanlist(networks);
	}
close:
	if (!was_open) {
		netdev_close(netdev);
		dev->state &= static_cast<uint16_t>(~NET80211_NO_ASSOC);
	} else if (old_channel >= 0) {
		net80211_change_channel(dev, old_channel);
	}
out:
	if (rc != 0)
		printf("Scanning for networks on %s: %s\n", netdev->name, strerror(rc));
	return rc;
}

int iwstat_payload(net_device* netdev, void*) {
	if (net80211_device* dev = net80211_get(netdev))
		iwstat_device(dev);
	return 0;
}

int iwlist_payload(net_device* netdev, void*) {
	net80211_device* dev = net80211_get(netdev);
	return dev ? iwlist_scan(dev) : 0;
}

constexpr char interfaces_usage[] = "[<interface>...]";

const ifcommon_command_descriptor iwstat_cmd = {
	.cmd = COMMAND_DESC_NOOPTS(no_options, 0, MAX_ARGUMENTS, interfaces_usage),
	.payload = iwstat_payload,
	.stop_on_first_success = 0,
};
const ifcommon_command_descriptor iwlist_cmd = {
	.cmd = COMMAND_DESC_NOOPTS(no_options, 0, MAX_ARGUMENTS, interfaces_usage),
	.payload = iwlist_payload,
	.stop_on_first_success = 0,
};

int iwstat_exec(int argc, char** argv) { return ifcommon_exec(argc, argv, &iwstat_cmd); }
int iwlist_exec(int argc, char** argv) { return ifcommon_exec(argc, argv, &iwlist_cmd); }

} // namespace

COMMAND(COMMAND_ORDER_IWSTAT) iwstat_command = {.name = "iwstat", .exec = iwstat_exec};
COMMAND(COMMAND_ORDER_IWLIST) iwlist_command = {.name = "iwlist", .exec = iwlist_exec};

} // namespace tarn
