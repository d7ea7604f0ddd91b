#pragma once
// The RTL8225 radio's initialisation tables. Only the values listed in
// rf_rtl8225_tables.cpp are known to Tarn; a row not provided leaves the radio down at
// open. The tables are writable so that a build (or a test) can supply the rest.
#include "support/types.h"

namespace tarn {

constexpr unsigned RTL8225_RX_GAIN_LEN = 95;
constexpr unsigned RTL8225_AGC_LEN = 128;
constexpr unsigned RTL8225_OFDM_ROWS_MAX = 41;
constexpr unsigned RTL8225_CCK_ROWS = 27;
constexpr unsigned RTL8225_POWER_ROWS = 6;
constexpr unsigned RTL8225_CCK_POWER_LEN = 8;
constexpr unsigned RTL8225_VARIANTS = 2;

struct rtl8225_value16 {
	uint16_t value;
	bool provided;
};
struct rtl8225_value8 {
	uint8_t value;
	bool provided;
};
struct rtl8225_phy_row {
	uint8_t reg;
	uint8_t value;
	bool provided;
};
struct rtl8225_power_row {
	uint8_t value[RTL8225_CCK_POWER_LEN];
	bool provided;
};

struct rtl8225_init_tables {
	rtl8225_value16 rx_gain[RTL8225_VARIANTS][RTL8225_RX_GAIN_LEN]; // RF register 2, by index 1-95
	rtl8225_value8 agc[RTL8225_AGC_LEN];                            // both variants
	rtl8225_phy_row ofdm[RTL8225_VARIANTS][RTL8225_OFDM_ROWS_MAX];  // in write order
	unsigned ofdm_rows[RTL8225_VARIANTS];
	rtl8225_phy_row cck[RTL8225_CCK_ROWS]; // the second variant overrides some rows
	// First variant's CCK transmit power rows, by power mod 6: channels 1-13 and 14.
	rtl8225_power_row cck_power[RTL8225_POWER_ROWS];
	rtl8225_power_row cck_power_ch14[RTL8225_POWER_ROWS];
};
extern rtl8225_init_tables rtl8225_tables;

// Whether every row the variant's initialisation writes is provided.
bool rtl8225_tables_complete(unsigned variant);

} // namespace tarn
