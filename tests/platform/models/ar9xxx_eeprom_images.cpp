// EEPROM records of the three AR9002-era layouts, as a card's maker writes them.
#include <string.h>
#include <utility>
#include <vector>
#include "tests/platform/models/ar9xxx_eeprom_images.h"

namespace tarn::test {

namespace {

// Builds synthetic EEPROM contents for the chip model in three record layouts. An ar9xxx_image_*
// function creates a zeroed record, fills the common header through put_base, pokes single fields
// by byte offset and lays down the calibration, target-power and CTL tables with the put_*
// helpers. words() then turns a copy of the record into the 16-bit words of a part, in either byte
// order, with the magic and checksum added. shape_of is the shared table behind this: it gives
// each layout's size and start word and the multi-byte fields that need care when swapping, so a
// field moved in a builder must move there too.
struct layout_shape {
	unsigned first_word, size, length_limit;
	std::vector<unsigned> whole16, whole32; // fields a swapped part stores whole
};

// Offsets of the five 16-bit spur fields, which sit 4 bytes apart; the two bytes after each are
// not listed, so a swapped part exchanges them like ordinary bytes.
std::vector<unsigned> spurs(unsigned at) { return {at, at + 4, at + 8, at + 12, at + 16}; }

// The tables are built once, on the first call, and live for the whole run, so the returned
// reference stays valid. A value that is neither k4 nor ar9287 gets the default shape.
const layout_shape& shape_of(ar9xxx_layout l) {
	static const std::vector<unsigned> header = {0x00, 0x02, 0x04, 0x08, 0x0A, 0x14, 0x16, 0x18};
	auto join = [](std::vector<unsigned> a, const std::vector<unsigned>& b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	static const layout_shape k4 = {64, 376, 376, join(header, spurs(0x64)), {0x34, 0x38}};
	static const layout_shape p9287 = {128, 726, 727, join(header, spurs(0xAF)), {0x60, 0x64, 0x68}};
	// Offsets here are relative to a modal header at m. The default layout has two such headers
	// 0x68 bytes apart, at 0x80 and 0xE8, so both lists are joined for each of them.
	auto modal16 = [&](unsigned m) { return join({m + 0x48, m + 0x4A, m + 0x4C}, spurs(m + 0x54)); };
	auto modal32 = [](unsigned m) { return std::vector<unsigned>{m, m + 4, m + 8, m + 0x0C}; };
	static const layout_shape def = {256, 3256, 3256, join(join(header, modal16(0x80)), modal16(0xE8)),
					 join(modal32(0x80), modal32(0xE8))};
	return l == ar9xxx_layout::k4 ? k4 : l == ar9xxx_layout::ar9287 ? p9287 : def;
}

// Channel bins are one byte: 2412 MHz becomes 112, and only 2300 to 2555 MHz fits.
uint8_t bin2g(unsigned mhz) { return uint8_t(mhz - 2300); }
// 5 GHz bins count 5 MHz steps from 4800, so 5180 becomes 76; a frequency between steps is rounded
// down.
uint8_t bin5g(unsigned mhz) { return uint8_t((mhz - 4800) / 5); }

// Pier records: per gain g the powers rise by 8 half-dB from 4 g, the detector values by
// 30 from 10 + 5 g; `shift` moves a pier's powers so that neighbours differ.
void put_pier(ar9xxx_eeprom_image& im, unsigned at, unsigned gains, unsigned ints, unsigned shift) {
	for (unsigned g = 0; g < gains; g++)
		for (unsigned k = 0; k < ints; k++) {
			// All powers come first, gains * ints bytes of them, and the detector values follow in
			// the same order. With 2 gains and 5 points the block is 20 bytes; gain 1, point 2,
			// shift 2 stores 4 + 16 + 2 = 22 at byte 7 and 10 + 5 + 60 = 75 at byte 17.
			im.put8(at + g * ints + k, uint8_t(4 * g + 8 * k + shift));
			im.put8(at + gains * ints + g * ints + k, uint8_t(10 + 5 * g + 30 * k));
		}
}

// Writes 5-byte records: the bin, then four powers falling by 2, each 1 lower per further bin.
// With top 36 the second record holds 35, 33, 31, 29.
void put_legacy(ar9xxx_eeprom_image& im, unsigned at, const std::vector<uint8_t>& bins, uint8_t top) {
	for (unsigned i = 0; i < bins.size(); i++) {
		im.put8(at + 5 * i, bins[i]);
		for (unsigned r = 0; r < 4; r++)
			im.put8(at + 5 * i + 1 + r, uint8_t(top - 2 * r - i));
	}
}

// Same scheme as put_legacy with 9-byte records: eight powers falling by 1, so top 32 gives 32
// down to 25 in the first.
void put_ht(ar9xxx_eeprom_image& im, unsigned at, const std::vector<uint8_t>& bins, uint8_t top) {
	for (unsigned i = 0; i < bins.size(); i++) {
		im.put8(at + 9 * i, bins[i]);
		for (unsigned r = 0; r < 8; r++)
			im.put8(at + 9 * i + 1 + r, uint8_t(top - r - i));
	}
}

// CTL records: `codes` in the index list, each record's chain entries with edges at the
// given bins, power 60 - 2 i (flagged to hold up to the next edge).
void put_ctls(ar9xxx_eeprom_image& im, unsigned index, unsigned data, unsigned chains, unsigned edges,
	      const std::vector<uint8_t>& codes, const std::vector<uint8_t>& bins) {
	for (unsigned i = 0; i < codes.size(); i++) {
		im.put8(index + i, codes[i]);
		for (unsigned c = 0; c < chains; c++)
			for (unsigned e = 0; e < edges; e++) {
				unsigned at = data + (i * chains + c) * edges * 2 + 2 * e;
				// Edges beyond the given bins are marked 0xFF but still get a power byte.
				im.put8(at, e < bins.size() ? bins[e] : 0xFF);
				// Power drops 2 per edge and 1 per chain, and must stay below 64 to leave the 0x40
				// flag bit alone: edge 1 of chain 1 is 57, stored as 0x79.
				im.put8(at + 1, uint8_t(0x40 | (60 - 2 * e - c)));
			}
	}
}

// The checksum at 0x02 is left zero, since words() works it out from the finished record. The
// masks carry one bit per chain: 0x1, 0x3 and 0x7 for the one-, two- and three-chain images.
void put_base(ar9xxx_eeprom_image& im, const uint8_t mac[6], unsigned minor, uint8_t opflags, uint8_t rxmask,
	      uint8_t txmask) {
	im.put16(0x00, uint16_t(im.size()));
	im.set_version(14, minor);
	im.put8(0x06, opflags);
	im.put16(0x08, 0x0010);
	im.put16(0x0A, 0x001F);
	im.set_mac(mac);
	im.put8(0x12, rxmask);
	im.put8(0x13, txmask);
	im.put16(0x14, 0x0000);
	im.put16(0x18, 0x0002);
}

} // namespace

ar9xxx_eeprom_image::ar9xxx_eeprom_image(ar9xxx_layout l) : layout(l), rec(shape_of(l).size, 0) {}

unsigned ar9xxx_eeprom_image::first_word() const { return shape_of(layout).first_word; }

// Stores the low byte first; at() throws if either byte falls outside the record.
void ar9xxx_eeprom_image::put16(unsigned off, uint16_t v) {
	rec.at(off) = uint8_t(v);
	rec.at(off + 1) = uint8_t(v >> 8);
}

void ar9xxx_eeprom_image::put32(unsigned off, uint32_t v) {
	put16(off, uint16_t(v));
	put16(off + 2, uint16_t(v >> 16));
}

uint16_t ar9xxx_eeprom_image::get16(unsigned off) const { return uint16_t(rec.at(off) | rec.at(off + 1) << 8); }
// The high half is widened before the shift because a uint16_t promotes to int, where 0x8000 << 16
// would not fit.
uint32_t ar9xxx_eeprom_image::get32(unsigned off) const { return get16(off) | uint32_t(get16(off + 2)) << 16; }

void ar9xxx_eeprom_image::set_mac(const uint8_t mac[6]) { memcpy(&rec.at(0x0C), mac, 6); }

unsigned ar9xxx_eeprom_image::modal(bool is_2ghz) const {
	switch (layout) {
	case ar9xxx_layout::k4:
		return 0x34;
	case ar9xxx_layout::ar9287:
		return 0x60;
	default:
		return is_2ghz ? 0xE8 : 0x80;
	}
}

// Works on a copy, so the record can be edited and converted again; the checksum covers whatever
// the fields hold at the time of the call.
std::vector<uint16_t> ar9xxx_eeprom_image::words(bool swapped, bool good_checksum) const {
	const layout_shape& sh = shape_of(layout);
	std::vector<uint8_t> b = rec;
	if (swapped) {
		// Whole fields first, so that exchanging every byte pair leaves them as stored.
		for (unsigned off : sh.whole16)
			std::swap(b.at(off), b.at(off + 1));
		// Reversing all four bytes keeps each 16-bit half whole after the pair exchange but puts
		// the high half first: 0x00000110 comes out as the words 0x0000, 0x0110.
		for (unsigned off : sh.whole32) {
			std::swap(b.at(off), b.at(off + 3));
			std::swap(b.at(off + 1), b.at(off + 2));
		}
		// Single-byte fields trade places with their neighbour, so the byte at 0x06 lands at 0x07.
		// The AR9287 spur fields start at odd offsets, so the bytes of the one at 0xAF end up at
		// 0xAE and 0xB1; exchanging pairs first and then reversing the listed fields restores
		// them.
		for (unsigned i = 0; i + 1 < b.size(); i += 2)
			std::swap(b[i], b[i + 1]);
	}
	// Words between the magic and the record stay 0xFFFF.
	std::vector<uint16_t> out(sh.first_word + b.size() / 2, 0xFFFF);
	out[0] = swapped ? 0x5AA5 : 0xA55A;
	uint16_t* w = &out[sh.first_word];
	for (unsigned i = 0; i < b.size() / 2; i++)
		w[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
	// The length as the driver reads it is the stored word, whichever way the part is.
	unsigned len = w[0];
	// A length above the limit falls back to the whole record, so the sum never runs past its end.
	unsigned count = len > sh.length_limit ? unsigned(b.size() / 2) : len / 2;
	// The checksum is word 1, so a length covering fewer than two words leaves it untouched.
	if (count >= 2) {
		uint16_t sum = 0;
		for (unsigned i = 0; i < count; i++)
			sum ^= w[i];
		// The sum already includes word 1, so XORing in its difference from 0xFFFF brings the
		// total to exactly 0xFFFF. That value is the same with its bytes exchanged, so the check
		// holds in either byte order.
		w[1] ^= uint16_t(sum ^ 0xFFFF);
		if (!good_checksum)
			w[1] ^= 0x0001;
	}
	return out;
}

ar9xxx_eeprom_image ar9xxx_image_4k(const uint8_t mac[6]) {
	ar9xxx_eeprom_image im(ar9xxx_layout::k4);
	put_base(im, mac, 0x0B, 0x02, 0x1, 0x1);
	im.put32(0x34, 0x00000110);
	im.put32(0x38, 0x0000B060);
	im.put8(0x3C, 0);    // antenna gain
	im.put8(0x3D, 0x2C); // switch settling
	im.put8(0x3E, 0x0A); // attenuation
	im.put8(0x3F, 0x0E); // margin
	im.put8(0x40, 0xE2); // ADC desired size
	im.put8(0x43, 0x2A);
	im.put8(0x44, 0x03);
	im.put8(0x45, 0x0E);
	im.put8(0x46, 0x1C);
	im.put8(0x47, 0xE2); // noise floor -30
	im.put8(0x48, 0x06); // gains 2 and 1
	im.put8(0x4A, 0x11);
	im.put8(0x4B, 0x05);
	im.put8(0x4C, 6);    // gain overlap
	im.put8(0x4D, 0x43); // O0 3, O1 4
	im.put8(0x4E, 0x21); // A0 1, A1 2
	im.put8(0x50, 0x00);
	im.put8(0x51, 0x0E);
	im.put8(0x52, 2); // HT40 increment
	im.put8(0x53, 0x07);
	im.put8(0x54, 0x0B);
	im.put8(0x55, 0x3D);
	im.put8(0x56, 0x0C);
	im.put8(0x57, 0x13);
	im.put8(0x58, 0x65); // B0 5, B1 6
	im.put8(0x59, 3);    // modal version
	im.put8(0x5A, 0x21);
	im.put8(0x5B, 0x53);
	im.put8(0x5C, 0x43);
	im.put8(0x5D, 0x25);
	im.put8(0x5E, 0x76);
	im.put8(0x5F, 0x07);
	for (unsigned i = 0; i < 5; i++)
		im.put16(0x64 + 4 * i, i ? 0x8000 : 0x0A5C);
	const std::vector<uint8_t> piers = {bin2g(2412), bin2g(2437), bin2g(2472)};
	for (unsigned i = 0; i < 3; i++) {
		im.put8(0x78 + i, piers[i]);
		put_pier(im, 0x7B + 20 * i, 2, 5, 2 * i);
	}
	put_legacy(im, 0xB7, piers, 36);
	put_legacy(im, 0xC6, piers, 34);
	put_ht(im, 0xD5, piers, 32);
	put_ht(im, 0xF0, piers, 30);
	// The index list has room for 12 codes, 0x10B to 0x116; the eight unused entries stay zero.
	put_ctls(im, 0x10B, 0x117, 1, 4, {0x11, 0x12, 0x15, 0x17}, {bin2g(2412), bin2g(2437), bin2g(2462)});
	return im;
}

ar9xxx_eeprom_image ar9xxx_image_9287(const uint8_t mac[6]) {
	ar9xxx_eeprom_image im(ar9xxx_layout::ar9287);
	put_base(im, mac, 0x04, 0x02, 0x3, 0x3);
	im.put8(0x1E, 1);
	im.put8(0x1F, 0);    // closed loop
	im.put8(0x20, 0xFB); // power-table offset -5
	im.put8(0x21, 0xFE);
	im.put8(0x22, 0x03);
	im.put32(0x60, 0x00000150);
	im.put32(0x64, 0x00000160);
	im.put32(0x68, 0x0000B070);
	im.put8(0x6C, 1);
	im.put8(0x6D, 3);
	im.put8(0x6E, 0x2C);
	im.put8(0x6F, 0x0A);
	im.put8(0x70, 0x0B);
	im.put8(0x71, 0x0E);
	im.put8(0x72, 0x0F);
	im.put8(0x73, 0xE2);
	im.put8(0x74, 0x2A);
	im.put8(0x75, 0x03);
	im.put8(0x76, 0x0E);
	im.put8(0x77, 0x1C);
	im.put8(0x78, 0xE2);
	im.put8(0x79, 0xE3);
	im.put8(0x7A, 0x0E); // gains 3, 2, 1
	im.put8(0x7C, 0x11);
	im.put8(0x7D, 0x12);
	im.put8(0x7E, 0x05);
	im.put8(0x7F, 0x06);
	im.put8(0x80, 6);
	im.put8(0x81, 2);
	im.put8(0x82, 0x00);
	im.put8(0x83, 0x0E);
	im.put8(0x84, 2);
	im.put8(0x85, 0x07);
	im.put8(0x86, 0x08);
	im.put8(0x87, 0x0B);
	im.put8(0x88, 0x0C);
	im.put8(0x89, 0x3D);
	im.put8(0x8A, 3);
	for (unsigned i = 0; i < 6; i++)
		im.put8(0x8B + i, uint8_t(1 + i));
	for (unsigned i = 0; i < 5; i++)
		im.put16(0xAF + 4 * i, i ? 0x8000 : 0x0A5C);
	const std::vector<uint8_t> piers = {bin2g(2412), bin2g(2437), bin2g(2472)};
	for (unsigned c = 0; c < 2; c++)
		for (unsigned i = 0; i < 3; i++) {
			// Each pier owns a 40-byte slot, but with one point per gain put_pier fills only bytes
			// 0 to 7, so byte 10 is free for the open-loop value.
			unsigned slot = 0xC6 + 120 * c + 40 * i;
			put_pier(im, slot, 4, 1, 2 * i + c);
			im.put8(slot + 10, uint8_t(0x30 + i)); // open loop: initial PDADC value
		}
	for (unsigned i = 0; i < 3; i++)
		im.put8(0xC3 + i, piers[i]);
	put_legacy(im, 0x1B6, piers, 36);
	put_legacy(im, 0x1C5, piers, 34);
	put_ht(im, 0x1D4, piers, 32);
	put_ht(im, 0x1EF, piers, 30);
	put_ctls(im, 0x20A, 0x216, 2, 4, {0x11, 0x12, 0x15, 0x17}, {bin2g(2412), bin2g(2437), bin2g(2462)});
	return im;
}

ar9xxx_eeprom_image ar9xxx_image_def(const uint8_t mac[6]) {
	ar9xxx_eeprom_image im(ar9xxx_layout::def);
	put_base(im, mac, 0x16, 0x03, 0x7, 0x7);
	im.put8(0x1F, 1);
	im.put8(0x20, 1);
	im.put8(0x22, 0);
	im.put8(0x25, 1);
	im.put8(0x26, 0);
	im.put8(0x28, 0x0C);
	im.put8(0x29, 0xFB); // power-table offset -5
	for (unsigned band = 0; band < 2; band++) {
		// Band 0 is the 5 GHz header at 0x80 and band 1 the 2 GHz one at 0xE8, as modal() returns
		// them.
		unsigned m = 0x80 + 0x68 * band;
		for (unsigned i = 0; i < 3; i++) {
			im.put32(m + 4 * i, 0x00000100 + 0x10 * i + band);
			im.put8(m + 0x10 + i, uint8_t(i));        // antenna gain
			im.put8(m + 0x14 + i, uint8_t(0x0A + i)); // attenuation
			im.put8(m + 0x17 + i, uint8_t(0x0E + i)); // margin
			im.put8(m + 0x23 + i, 0xE2);
			im.put8(m + 0x28 + i, uint8_t(0x11 + i));
			im.put8(m + 0x2B + i, uint8_t(0x05 + i));
			im.put8(m + 0x37 + i, uint8_t(0x07 + i));
			im.put8(m + 0x3A + i, uint8_t(0x0B + i));
			im.put8(m + 0x3E + i, uint8_t(0x0C + i));
			im.put8(m + 0x41 + i, uint8_t(0x13 + i));
		}
		im.put32(m + 0x0C, 0x1234B080 + band);
		im.put8(m + 0x13, 0x2C);
		im.put8(m + 0x1A, 0xE2);
		im.put8(m + 0x1B, 0x0B);
		im.put8(m + 0x1F, 0x2A);
		im.put8(m + 0x20, 0x03);
		im.put8(m + 0x21, 0x0E);
		im.put8(m + 0x22, 0x1C);
		im.put8(m + 0x26, 0x06); // gains 2 and 1
		im.put8(m + 0x2E, 6);
		im.put8(m + 0x2F, 3);
		im.put8(m + 0x30, 2);
		im.put8(m + 0x31, 1);
		im.put8(m + 0x32, 0x05);
		im.put8(m + 0x33, 0x09);
		im.put8(m + 0x34, 0x00);
		im.put8(m + 0x35, 0x0E);
		im.put8(m + 0x36, 2);
		im.put8(m + 0x3D, 0x3D);
		im.put8(m + 0x44, 4);
		im.put8(m + 0x45, 5);
		im.put8(m + 0x46, 0x60);
		im.put8(m + 0x47, 0x0D);
		for (unsigned i = 0; i < 5; i++)
			im.put16(m + 0x54 + 4 * i, i ? 0x8000 : uint16_t(band ? 0x0A5C : 0x1450));
	}
	const std::vector<uint8_t> p5 = {bin5g(5180), bin5g(5240), bin5g(5320), bin5g(5500),
					 bin5g(5600), bin5g(5700), bin5g(5745), bin5g(5825)};
	const std::vector<uint8_t> p2 = {bin2g(2412), bin2g(2437), bin2g(2462), bin2g(2472)};
	for (unsigned i = 0; i < 8; i++)
		im.put8(0x150 + i, p5[i]);
	for (unsigned i = 0; i < 4; i++)
		im.put8(0x158 + i, p2[i]);
	for (unsigned c = 0; c < 3; c++) {
		for (unsigned i = 0; i < 8; i++)
			put_pier(im, 0x15C + 320 * c + 40 * i, 4, 5, 2 * i + c);
		for (unsigned i = 0; i < 4; i++) {
			put_pier(im, 0x51C + 160 * c + 40 * i, 4, 5, 2 * i + c);
			// This replaces the first detector value of gain 0, which put_pier has just written as
			// 10, so it has to come after that call.
			im.put8(0x51C + 160 * c + 40 * i + 20, uint8_t(4 + i)); // open loop: gain code
		}
	}
	put_legacy(im, 0x6FC, p5, 34);
	put_ht(im, 0x724, p5, 32);
	put_ht(im, 0x76C, p5, 30);
	// Only three records fit in the 15 bytes before the next table at 0x7C3, so the 2462 MHz bin
	// is left out.
	put_legacy(im, 0x7B4, {p2[0], p2[1], p2[3]}, 36);
	put_legacy(im, 0x7C3, p2, 34);
	put_ht(im, 0x7D7, p2, 32);
	put_ht(im, 0x7FB, p2, 30);
	// Every record first gets the 5 GHz bins, 48 bytes per code; the loop below then rewrites
	// edges in the records from index 3 and must run after this call.
	put_ctls(im, 0x81F, 0x837, 3, 8, {0x10, 0x16, 0x18, 0x11, 0x12, 0x15, 0x17},
		 {bin5g(5180), bin5g(5320), bin5g(5500), bin5g(5700)});
	// The 2 GHz records (from index 3) edge on 2 GHz bins.
	for (unsigned i = 3; i < 7; i++)
		for (unsigned c = 0; c < 3; c++)
			for (unsigned e = 0; e < 3; e++)
				im.put8(0x837 + (i * 3 + c) * 16 + 2 * e, p2[e]);
	return im;
}

// Versions not named here, unknown ones included, get the default layout.
ar9xxx_eeprom_image ar9xxx_image_for(uint32_t macversion, const uint8_t mac[6]) {
	if (macversion == 0x180)
		return ar9xxx_image_9287(mac);
	if (macversion == 0xC0 || macversion == 0x140)
		return ar9xxx_image_4k(mac);
	return ar9xxx_image_def(mac);
}

} // namespace tarn::test
