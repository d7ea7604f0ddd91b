#pragma once
// DEC 21040/21041/21140/21142/21143 Ethernet controllers and their work-alikes, an
// old-style driver behind the legacy NIC wrapper: one controller at a time.
#include "support/types.h"

namespace tarn {

// The SROM image: 64 16-bit words, little-endian.
constexpr unsigned TULIP_SROM_SIZE = 128;
constexpr unsigned TULIP_MAX_LEAVES = 16;
constexpr unsigned TULIP_MAX_PHYS = 4;

// Chip kinds (index into the chip table).
enum tulip_chip : uint8_t {
	DC21040 = 0,
	DC21041,
	DC21140,
	DC21143,
	LC82C168,
	MX98713,
	MX98715,
	MX98725,
	AX88140,
	AX88141,
	PNIC2,
	COMET,
	COMPEX9881,
	I21145,
	XIRCOM,
	SGThomson,
};

// Chip flags.
constexpr unsigned HAS_MII = 0x001;
constexpr unsigned HAS_MEDIA_TABLE = 0x002;
constexpr unsigned CSR12_IN_SROM = 0x004;
constexpr unsigned ALWAYS_CHECK_MII = 0x008;
constexpr unsigned HAS_PWRDWN = 0x010;
constexpr unsigned MC_HASH_ONLY = 0x020;
constexpr unsigned HAS_ACPI = 0x040;
constexpr unsigned HAS_PNICNWAY = 0x080;
constexpr unsigned HAS_NWAY143 = 0x100;
constexpr unsigned IS_ASIX = 0x200;
constexpr unsigned HAS_8023X = 0x400;

struct tulip_medialeaf {
	uint8_t type;
	uint8_t media;
	uint8_t leafdata; // offset of the leaf's data in the SROM image
	uint8_t len;      // bytes of leaf data inside the image from `leafdata`
};

struct tulip_mtable {
	uint16_t defaultmedia;
	uint8_t leafcount;
	uint8_t csr12dir;
	uint8_t has_mii : 1, has_nonmii : 1, has_reset : 6; // has_reset: reset leaf index + 1
	uint32_t csr15dir;
	uint32_t csr15val;
	tulip_medialeaf mleaf[TULIP_MAX_LEAVES];
};

// Parses the media table of an SROM image into `mtable`; `sym_advertise` collects the
// symbol-mode media the table offers. False when the image holds no usable table. Every
// offset and count comes from the image and is kept inside it.
bool tulip_parse_media_table(const uint8_t (&eeprom)[TULIP_SROM_SIZE], unsigned flags, tulip_mtable* mtable,
			     uint16_t* sym_advertise);

// The station address in an SROM image: at byte 0, at byte 20 when the image's two
// 8-byte id fields differ, at byte 2 behind an ff ff 00 prefix.
void tulip_srom_address(const uint8_t (&eeprom)[TULIP_SROM_SIZE], uint8_t* mac);
// Undoes byte-swapped addresses and replaces a missing one (its `sum`, or the sum of
// its bytes when `sum` is negative, is 0 or 0x5fa) by the last address seen plus one;
// the result is remembered for the next card.
void tulip_settle_address(uint8_t* mac, int sum);

// Boards whose SROM id fields are equal carry no media table: the one their MAC
// prefix names is written over the image. The board's name, or null for no change.
const char* tulip_srom_fixup(uint8_t (&eeprom)[TULIP_SROM_SIZE], const uint8_t* mac);

// The static memory the chip reaches by DMA (rings and buffers), for tests to map.
const void* tulip_dma_area(size_t* len);

// The length to hand up for a receive descriptor's status, or -1 when the frame is to
// be dropped (error, or a length no single 1536-byte buffer can hold).
int tulip_rx_length(uint32_t status);

} // namespace tarn
