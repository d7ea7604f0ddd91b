/*
 * Gathers the entry points, the rate table and the timing and interrupt constants that the parts
 * of the AR9xxx driver share. Control enters through the functions taking a net80211_device; most
 * of the others work on the driver's ar5416_priv, and those nearest the registers take ar5416_hw
 * or ar5416_shared. What gets set up has a matching release: descriptor areas, the receive ring,
 * the transmit pool and each transmit queue.
 */
#pragma once
// The AR9xxx driver above the hardware record: initialisation, the 802.11 operations and
// timers, and the receive and transmit paths.
#include "drivers/wireless/ar9xxx/hw.h"

namespace tarn {

// A forward declaration is enough because ar5416_operations is only declared extern here; code
// that defines it or reads its members needs the full type.
struct net80211_device_operations;

// ---- initialisation ---------------------------------------------------------------------
int ar5416_init_device(uint16_t devid, ar5416_priv* sc, uint16_t subsysid, const ar5416_bus_ops* bus_ops);
int ar5416_hw_init(ar5416_hw* hw);
int ar5416_hw_read_caps(ar5416_hw* hw);
void ar5416_device_teardown(ar5416_priv* sc);
void ar5416_hw_teardown(ar5416_priv* sc);
void ar5416_hw_sleep_final(ar5416_hw* hw);
void ar5416_keycache_init(ar5416_priv* sc);
bool ar5416_keycache_clear(ar5416_shared* common, uint32_t entry);
// Freeing takes the same area and list head again, so the caller has to keep both for as long as
// the buffers are in use.
int ar5416_desc_area_setup(ar5416_priv* sc, ar5416_desc_area* area, list_head* head, const char* name, uint32_t nbuf,
			   uint32_t ndesc, bool is_tx);
void ar5416_desc_area_free(ar5416_priv* sc, ar5416_desc_area* area, list_head* head);
extern const ar5416_rate ar5416_rates[AR5416_NUM_RATES];
constexpr unsigned AR5416_NUM_BUFS = 16;
constexpr uint32_t AR5416_RX_DESC_LEN = 0x60;

// ---- 802.11 operations, resets and timers ----------------------------------------------------
extern const net80211_device_operations ar5416_operations;
int ar5416_open(net80211_device* dev);
void ar5416_close(net80211_device* dev);
int ar5416_transmit(net80211_device* dev, io_buffer* iob);
void ar5416_poll(net80211_device* dev);
void ar5416_irq(net80211_device* dev, int enable);
int ar5416_config(net80211_device* dev, int changed);
int ar5416_channel_switch(ar5416_priv* sc, net80211_device* dev, ar5416_channel* hchan);
int ar5416_recover(ar5416_priv* sc, bool retry_tx);
void ar5416_radio_off(ar5416_priv* sc, net80211_device* dev);
void ar5416_cal_timer(ar5416_priv* sc);
void ar5416_cal_timer_start(ar5416_shared* common);
void ar5416_pll_check(ar5416_priv* sc);
int ar5416_survey_update(ar5416_priv* sc);
void ar5416_tasklet(ar5416_priv* sc);
// Open installs these; a transmit underrun then raises the trigger level.
constexpr uint32_t AR5416_DEFAULT_INTS =
	AR_INT_GLOBAL | AR_INT_FATAL | AR_INT_TX | AR_INT_RXORN | AR_INT_RXEOL | AR_INT_RX | AR_INT_TXURN;
// All three periods are in milliseconds. The hexadecimal one is 295 in decimal, so it lies between
// the PLL check and the transmit watchdog.
constexpr uint32_t AR5416_HW_CHECK_MS = 0x127, AR5416_PLL_CHECK_MS = 200, AR5416_TX_WATCHDOG_MS = 1000;

// ---- receive and transmit paths ----------------------------------------------------------
int ar5416_rx_ring_init(ar5416_priv* sc, uint32_t nbufs);
void ar5416_rx_ring_free(ar5416_priv* sc);
void ar5416_rx_ring_link(ar5416_priv* sc, ar5416_buf* bf);
int ar5416_rx_start(ar5416_priv* sc);
bool ar5416_rx_stop(ar5416_priv* sc);
void ar5416_rx_flush(ar5416_priv* sc);
int ar5416_rx_service(ar5416_priv* sc, bool flush);
// The rate-table index of a received rate code in the current band, or -1.
int ar5416_rx_rate_index(ar5416_priv* sc, uint8_t code);
int ar5416_tx_pool_init(ar5416_priv* sc, uint32_t nbufs);
void ar5416_tx_pool_free(ar5416_priv* sc);
// The returned pointer is the handle for the queue: ar5416_tx_frame sends through it and
// ar5416_txq_destroy takes it back.
ar5416_tx_queue* ar5416_txq_create(ar5416_priv* sc, uint32_t type, uint32_t subtype);
void ar5416_txq_destroy(ar5416_priv* sc, ar5416_tx_queue* txq);
int ar5416_tx_frame(net80211_device* dev, io_buffer* iob, ar5416_tx_queue* txq);
void ar5416_tx_service(ar5416_priv* sc);
bool ar5416_tx_drain(ar5416_priv* sc, bool retry_tx);
void ar5416_tx_watchdog(ar5416_priv* sc);

} // namespace tarn
