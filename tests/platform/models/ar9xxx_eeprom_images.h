#pragma once
// EEPROM contents for the AR9xxx chip model: one card's calibration record in the 4K
// (AR9285/AR9271), AR9287 or default (AR5416 to AR9280) layout, built field by field,
// and the EEPROM words that hold it: the magic at word 0, the record from the layout's
// first word, the checksum word set so that the record's words XOR to 0xFFFF. A part
// written the other way round keeps its 16- and 32-bit fields whole and has every other
// byte pair exchanged, behind the magic 0x5AA5.
//
// Include host headers (<vector>) before this one.
#include <stdint.h>
#include <vector>

namespace tarn::test {

enum class ar9xxx_layout { k4, ar9287, def };

struct ar9xxx_eeprom_image {
	ar9xxx_layout layout;
	std::vector<uint8_t> rec; // the record as the driver reads it, fields little-endian

	explicit ar9xxx_eeprom_image(ar9xxx_layout l);
	unsigned first_word() const;
	unsigned size() const { return unsigned(rec.size()); }
	void put8(unsigned off, uint8_t v) { rec.at(off) = v; }
	void put16(unsigned off, uint16_t v);
	void put32(unsigned off, uint32_t v);
	uint8_t get8(unsigned off) const { return rec.at(off); }
	uint16_t get16(unsigned off) const;
	uint32_t get32(unsigned off) const;
	void set_version(unsigned major, unsigned minor) { put16(0x04, uint16_t(major << 12 | (minor & 0xFFF))); }
	void set_mac(const uint8_t mac[6]);
	// The EEPROM's words; `good_checksum` false leaves the XOR one bit wrong.
	std::vector<uint16_t> words(bool swapped = false, bool good_checksum = true) const;
	// Where the layout's modal header for a band starts (the 4K and AR9287 layouts have
	// only the 2 GHz one).
	unsigned modal(bool is_2ghz) const;
};

// A plausible card of each layout: both chains' or bands' calibration piers, target
// powers and CTL records filled, version 14.
ar9xxx_eeprom_image ar9xxx_image_4k(const uint8_t mac[6]);
ar9xxx_eeprom_image ar9xxx_image_9287(const uint8_t mac[6]);
ar9xxx_eeprom_image ar9xxx_image_def(const uint8_t mac[6]);
// The layout a MAC version's chip carries.
ar9xxx_eeprom_image ar9xxx_image_for(uint32_t macversion, const uint8_t mac[6]);

} // namespace tarn::test
