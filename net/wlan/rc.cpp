// Rate control: each rate's recent transmit and receive outcomes give it a goodness;
// the station moves to the fastest rate that is good and away from one that fails.
#include "core/malloc.h"
#include "net/wlan/net80211.h"

namespace tarn {

namespace {
constexpr int RC_TX = 0;
constexpr int RC_RX = 1;
// Each outcome takes two bits, so sixteen of them fill a rate's 32-bit history word.
constexpr unsigned RC_MAX_COUNT = 16;
} // namespace

rc80211_ctx* rc80211_init() { return static_cast<rc80211_ctx*>(zalloc(sizeof(rc80211_ctx))); }

void rc80211_free(rc80211_ctx* ctx) { free(ctx); }

static unsigned rc80211_sum(uint32_t hist, unsigned count) {
	// The newest outcome sits in the lowest two bits. A count of at most 16 keeps the largest
	// shift at 30.
	unsigned sum = 0;
	for (unsigned i = 0; i < count; i++)
		sum += (hist >> (2 * i)) & 3;
	return sum;
}

// Scores a rate from 0 to 99, a transmit weighing as much as four receives, or -1 until there has
// been one transmit or four receives. Two perfect transmits and one perfect receive give t = 6, r
// = 3, n = 9 and 27 * 33 / 9 = 99.
int rc80211_calc_goodness(rc80211_ctx* ctx, int index) {
	unsigned t = rc80211_sum(ctx->tx_hist[index], ctx->tx_count[index]);
	unsigned r = rc80211_sum(ctx->rx_hist[index], ctx->rx_count[index]);
	unsigned n = ctx->rx_count[index] + 4u * ctx->tx_count[index];
	if (n <= 3)
		return -1;
	return static_cast<int>((r + 4 * t) * 33 / n);
}

int rc80211_pick_best(net80211_device* dev) {
	rc80211_ctx* ctx = dev->rctl;
	int best = -1, best_good = 0;
	for (int i = 0; i < dev->nr_rates; i++) {
		int good = rc80211_calc_goodness(ctx, i);
		// Above 85 the later index wins even with a lower score: of 99 and 90, the second is
		// taken.
		if (good > best_good || (good > 85 && best_good > 85)) {
			best = i;
			best_good = good;
		}
	}
	if (best < 0)
		return dev->rate;
	ctx->started = 1;
	return best;
}

static void rc80211_update(net80211_device* dev, int direction, int index, int retries, bool failed) {
	rc80211_ctx* ctx = dev->rctl;
	if (index < 0 || index >= static_cast<int>(NET80211_MAX_RATES))
		return;
	uint32_t* hist = direction == RC_TX ? ctx->tx_hist : ctx->rx_hist;
	uint8_t* count = direction == RC_TX ? ctx->tx_count : ctx->rx_count;
	if (count[index] < RC_MAX_COUNT)
		count[index]++;
	// 3 is a first-try success, 2 took one retry, 1 took more and 0 failed.
	unsigned outcome = failed ? 0 : retries > 1 ? 1 : retries == 1 ? 2 : 3;
	hist[index] = (hist[index] << 2) | outcome;
	ctx->packets++;

	int g = rc80211_calc_goodness(ctx, dev->rate);
	if (!ctx->started) {
		net80211_set_rate_idx(dev, rc80211_pick_best(dev));
		return;
	}
	// An unscored rate, or one between 85 and 95, is left alone so that the rate does not flap.
	if (g == -1 || (g >= 85 && g <= 95))
		return;
	if (g > 95) {
		if (dev->rate + 1 < dev->nr_rates) {
			int g2 = rc80211_calc_goodness(ctx, dev->rate + 1);
			if (g2 == -1 || g2 > g)
				net80211_set_rate_idx(dev, dev->rate + 1);
			else
				net80211_set_rate_idx(dev, rc80211_pick_best(dev));
		}
		return;
	}
	net80211_set_rate_idx(dev, rc80211_pick_best(dev));
}

// Transmit outcomes are ignored until received frames have led to a first choice of rate.
void rc80211_update_tx(net80211_device* dev, int retries, int rc) {
	rc80211_ctx* ctx = dev->rctl;
	if (!ctx || !ctx->started)
		return;
	rc80211_update(dev, RC_TX, dev->rate, retries, rc != 0);
	// Three failures in a row at this rate: step down at once.
	if ((ctx->tx_hist[dev->rate] & 0x3f) == 0 && dev->rate > 0)
		net80211_set_rate_idx(dev, dev->rate - 1);
}

void rc80211_update_rx(net80211_device* dev, int retry, uint16_t rate) {
	if (!dev->rctl)
		return;
	for (int i = 0; i < dev->nr_rates; i++) {
		if (dev->rates[i] == rate) {
			// The retry flag carries no count, so a retried frame is filed as two retries, which
			// is outcome 1.
			rc80211_update(dev, RC_RX, i, retry ? 2 : 0, false);
			return;
		}
	}
}

} // namespace tarn
