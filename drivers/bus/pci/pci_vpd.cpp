// Vital Product Data. The device completes each dword access on its own time, shown by
// the flag of the address word; one dword read is cached so that byte-wise walks of
// the resource structure cost one cycle per dword.
#include "drivers/bus/pci/pci_vpd.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "support/utility.h"

namespace tarn {

constexpr unsigned int PCI_VPD_MAX_WAIT_MS = 100;

int pci_vpd_init(pci_vpd* vpd, pci_device* pci) {
	vpd->pci = pci;
	vpd->cache.address = -1;
	vpd->cap = unsigned(pci_find_capability(pci, PCI_CAP_ID_VPD));
	return vpd->cap ? 0 : PCI_VPD_ENOTTY;
}

// An address of 0x8000 or more would set the flag: a read would start a write.
static bool pci_vpd_in_range(unsigned int address, size_t len) {
	return address <= PCI_VPD_SIZE && len <= PCI_VPD_SIZE - address;
}

static int pci_vpd_read_dword(pci_vpd* vpd, unsigned int address, uint32_t* data) {
	if (!vpd->cap)
		return PCI_VPD_ENOTTY;
	if (!pci_vpd_in_range(address, sizeof(*data)))
		return PCI_VPD_ENXIO_RANGE;
	if (vpd->cache.address == int(address)) {
		*data = vpd->cache.data;
		return 0;
	}
	pci_write_config_word(vpd->pci, vpd->cap + PCI_VPD_ADDRESS, uint16_t(address));
	for (unsigned int i = 0; i < PCI_VPD_MAX_WAIT_MS; i++) {
		uint16_t flag;
		pci_read_config_word(vpd->pci, vpd->cap + PCI_VPD_ADDRESS, &flag);
		if (flag & PCI_VPD_FLAG) {
			pci_read_config_dword(vpd->pci, vpd->cap + PCI_VPD_DATA, data);
			vpd->cache = {int(address), *data};
			return 0;
		}
		mdelay(1);
	}
	return PCI_VPD_ETIMEDOUT;
}

static int pci_vpd_write_dword(pci_vpd* vpd, unsigned int address, uint32_t data) {
	if (!vpd->cap)
		return PCI_VPD_ENOTTY;
	if (!pci_vpd_in_range(address, sizeof(data)))
		return PCI_VPD_ENXIO_RANGE;
	// Emptied first, so that a failed write never leaves stale data cached.
	vpd->cache.address = -1;
	pci_write_config_dword(vpd->pci, vpd->cap + PCI_VPD_DATA, data);
	pci_write_config_word(vpd->pci, vpd->cap + PCI_VPD_ADDRESS, uint16_t(address | PCI_VPD_FLAG));
	for (unsigned int i = 0; i < PCI_VPD_MAX_WAIT_MS; i++) {
		uint16_t flag;
		pci_read_config_word(vpd->pci, vpd->cap + PCI_VPD_ADDRESS, &flag);
		if (!(flag & PCI_VPD_FLAG))
			return 0;
		mdelay(1);
	}
	return PCI_VPD_ETIMEDOUT;
}

int pci_vpd_read(pci_vpd* vpd, unsigned int address, void* buf, size_t len) {
	if (!pci_vpd_in_range(address, len))
		return PCI_VPD_ENXIO_RANGE;
	auto* p = static_cast<uint8_t*>(buf);
	for (unsigned int dword = address & ~3u; len; dword += 4) {
		uint32_t data;
		int rc = pci_vpd_read_dword(vpd, dword, &data);
		if (rc != 0)
			return rc;
		for (unsigned int i = address > dword ? address - dword : 0; i < 4 && len; i++, len--)
			*p++ = uint8_t(data >> (8 * i));
	}
	return 0;
}

int pci_vpd_write(pci_vpd* vpd, unsigned int address, const void* buf, size_t len) {
	if (!pci_vpd_in_range(address, len))
		return PCI_VPD_ENXIO_RANGE;
	auto* p = static_cast<const uint8_t*>(buf);
	for (unsigned int dword = address & ~3u; len; dword += 4) {
		unsigned int skip = address > dword ? address - dword : 0;
		unsigned int count = unsigned(support::min(size_t(4 - skip), len));
		uint32_t data = 0;
		// Only a partly covered dword needs its present value.
		if (count < 4) {
			int rc = pci_vpd_read_dword(vpd, dword, &data);
			if (rc != 0)
				return rc;
		}
		for (unsigned int i = skip; i < skip + count; i++)
			data = (data & ~(0xffu << (8 * i))) | (uint32_t(*p++) << (8 * i));
		len -= count;
		int rc = pci_vpd_write_dword(vpd, dword, data);
		if (rc != 0)
			return rc;
	}
	return 0;
}

// The walk over resources stays inside the VPD space and inside each resource, however
// the device's lengths read.
int pci_vpd_find(pci_vpd* vpd, unsigned int field, unsigned int* address, size_t* len) {
	unsigned int at = 0;
	for (;;) {
		uint8_t tag;
		if (at >= PCI_VPD_SIZE)
			return PCI_VPD_ENOENT;
		int rc = pci_vpd_read(vpd, at, &tag, sizeof(tag));
		if (rc != 0)
			return rc;
		unsigned int name, data;
		size_t res_len;
		if (tag & PCI_VPD_TAG_LARGE) {
			uint8_t raw[2];
			if (at + 3 > PCI_VPD_SIZE)
				return PCI_VPD_ENOENT;
			rc = pci_vpd_read(vpd, at + 1, raw, sizeof(raw));
			if (rc != 0)
				return rc;
			name = tag;
			res_len = raw[0] | (raw[1] << 8);
			data = at + 3;
		} else {
			name = PCI_VPD_SMALL_NAME(tag);
			res_len = PCI_VPD_SMALL_LEN(tag);
			data = at + 1;
		}
		if (!pci_vpd_in_range(data, res_len))
			return PCI_VPD_ENOENT;
		if (name != PCI_VPD_TAG(field)) {
			if (name == PCI_VPD_TAG_END)
				return PCI_VPD_ENOENT;
			at = data + unsigned(res_len);
			continue;
		}
		if (!PCI_VPD_KEYWORD(field)) {
			*address = data;
			*len = res_len;
			return 0;
		}
		// Keyword fields: two characters, a length, the data.
		while (res_len > 2) {
			uint8_t header[PCI_VPD_FIELD_HEADER];
			rc = pci_vpd_read(vpd, data, header, sizeof(header));
			if (rc != 0)
				return rc;
			data += PCI_VPD_FIELD_HEADER;
			res_len -= PCI_VPD_FIELD_HEADER;
			if (header[2] > res_len)
				return PCI_VPD_ENOENT;
			if (unsigned(header[0] | (header[1] << 8)) == PCI_VPD_KEYWORD(field)) {
				*address = data;
				*len = header[2];
				return 0;
			}
			data += header[2];
			res_len -= header[2];
		}
		return PCI_VPD_ENOENT;
	}
}

static int pci_vpd_write_header(pci_vpd* vpd, unsigned int at, unsigned int field, size_t len) {
	uint8_t header[PCI_VPD_FIELD_HEADER] = {uint8_t(field), uint8_t(field >> 8), uint8_t(len)};
	return pci_vpd_write(vpd, at, header, sizeof(header));
}

int pci_vpd_resize(pci_vpd* vpd, unsigned int field, size_t len, unsigned int* address) {
	// Fields move within the read-write resource only; a field of another resource
	// would be made in it and never found again.
	if (PCI_VPD_TAG(field) != PCI_VPD_TAG_RW || !PCI_VPD_KEYWORD(field))
		return PCI_VPD_EINVAL;

	unsigned int rw_address;
	size_t rw_len;
	int rc = pci_vpd_find(vpd, PCI_VPD_FIELD_RW, &rw_address, &rw_len);
	if (rc != 0)
		return rc;
	unsigned int rw_header = rw_address - PCI_VPD_FIELD_HEADER;
	unsigned int rw_end = rw_address + unsigned(rw_len);

	unsigned int old_address;
	size_t old_len;
	unsigned int header, move_from;
	size_t max_len;
	rc = pci_vpd_find(vpd, field, &old_address, &old_len);
	if (rc == 0) {
		if (old_address >= rw_address || old_address + old_len > rw_header)
			return PCI_VPD_ENXIO;
		header = old_address - PCI_VPD_FIELD_HEADER;
		move_from = old_address + unsigned(old_len);
		max_len = old_len + rw_len;
	} else if (rc == PCI_VPD_ENOENT) {
		// Only a field known to be absent is created: any other failure of the search
		// would make a second copy of a field that is there.
		header = rw_header;
		move_from = rw_header;
		max_len = rw_len >= PCI_VPD_FIELD_HEADER ? rw_len - PCI_VPD_FIELD_HEADER : 0;
	} else {
		return rc;
	}
	if (len > support::min(max_len, size_t(PCI_VPD_MAX_FIELD)))
		return PCI_VPD_ENOSPC;

	size_t move_len = rw_header - move_from;
	unsigned int new_rw_header = header + (len ? PCI_VPD_FIELD_HEADER + unsigned(len) : 0) + unsigned(move_len);
	size_t new_rw_len = rw_end - new_rw_header - PCI_VPD_FIELD_HEADER;
	// Space given back must still fit the free-space field's length byte.
	if (new_rw_len > PCI_VPD_MAX_FIELD)
		return PCI_VPD_ENOSPC_RW;

	uint8_t* moved = static_cast<uint8_t*>(malloc(move_len ? move_len : 1));
	if (!moved)
		return PCI_VPD_ENOMEM;
	rc = pci_vpd_read(vpd, move_from, moved, move_len);
	if (rc != 0)
		goto out;

	if (len) {
		rc = pci_vpd_write_header(vpd, header, field, len);
		if (rc != 0)
			goto out;
		*address = header + PCI_VPD_FIELD_HEADER;
		header += PCI_VPD_FIELD_HEADER + unsigned(len);
	}
	rc = pci_vpd_write(vpd, header, moved, move_len);
	if (rc != 0)
		goto out;
	rc = pci_vpd_write_header(vpd, new_rw_header, PCI_VPD_FIELD_RW, new_rw_len);

out:
	free(moved);
	return rc;
}

} // namespace tarn
