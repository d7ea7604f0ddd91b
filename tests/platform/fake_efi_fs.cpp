// Fake firmware volumes: Simple File System and File over strings in memory.
#include <cstring>

#include "tests/platform/fake_efi_fs.h"
#include "efi/env.h"
#include "efi/protocols/device_path.h"

namespace tarn {

namespace {

// The cast works because `protocol` is the first member of fake_efi_file, so the pointer a caller
// holds is also the address of the file object. Keep that member first.
fake_efi_file* file_of(efi_file_protocol* p) { return reinterpret_cast<fake_efi_file*>(p); }

// Keeps the low byte of each character, so names should be ASCII: 0x0141 would come out as 0x41,
// "A".
std::string narrow(const char16_t* s) {
	std::string out;
	for (; *s; s++)
		out += static_cast<char>(*s);
	return out;
}

fake_efi_file* new_file(fake_efi_volume* vol, const std::string& name);

efi_status EFIAPI file_open(efi_file_protocol* self, efi_file_protocol** new_handle, char16_t* name, uint64_t mode,
			    uint64_t) {
	fake_efi_volume* vol = file_of(self)->volume;
	std::string n = narrow(name);
	// Logged before the checks, so names refused for their mode or not found show up too.
	vol->opened.push_back(n);
	if (mode != EFI_FILE_MODE_READ)
		return EFI_WRITE_PROTECTED;
	if (!vol->files.count(n))
		return EFI_NOT_FOUND;
	*new_handle = &new_file(vol, n)->protocol;
	return EFI_SUCCESS;
}

efi_status EFIAPI file_close(efi_file_protocol* self) {
	fake_efi_file* f = file_of(self);
	// Closed files stay in the volume's `all`, so a late close finds a live object and is counted
	// instead of touching freed memory.
	if (f->closed || f->reading) {
		f->volume->faults++;
		return EFI_INVALID_PARAMETER;
	}
	f->closed = true;
	f->volume->open_files--;
	return EFI_SUCCESS;
}

efi_status EFIAPI file_read(efi_file_protocol* self, uintptr_t* size, void* buffer) {
	fake_efi_file* f = file_of(self);
	if (f->closed || f->reading) {
		f->volume->faults++;
		return EFI_INVALID_PARAMETER;
	}
	// The callback may call back into the file methods. While `reading` is set, a nested read or
	// close of this same file is a fault; other files on the volume are unaffected.
	if (f->volume->during_read) {
		f->reading = true;
		f->volume->during_read();
		f->reading = false;
	}
	if (f->closed) {
		f->volume->faults++;
		return EFI_INVALID_PARAMETER;
	}
	// Tested after the callback, so a failing read still does the callback's work, but moves
	// neither data nor position.
	if (f->volume->read_status != EFI_SUCCESS)
		return f->volume->read_status;
	const std::string& data = f->volume->files[f->name];
	// With 10 bytes of data, `pos` 8 and room for 4, this gives 2. At the end it gives 0 with
	// EFI_SUCCESS, which is how the protocol reports end of file.
	size_t n = std::min<size_t>(*size, data.size() - std::min(f->pos, data.size()));
	memcpy(buffer, data.data() + f->pos, n);
	f->pos += n;
	*size = n;
	return EFI_SUCCESS;
}

// Follows the firmware's sizing convention: a short buffer is left untouched and `*size` becomes
// the length needed, so the caller can allocate and ask again.
efi_status answer(uintptr_t* size, void* buffer, const std::vector<uint8_t>& rec) {
	if (*size < rec.size()) {
		*size = rec.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	memcpy(buffer, rec.data(), rec.size());
	*size = rec.size();
	return EFI_SUCCESS;
}

efi_status EFIAPI file_get_info(efi_file_protocol* self, const efi_guid* type, uintptr_t* size, void* buffer) {
	fake_efi_file* f = file_of(self);
	std::vector<uint8_t> rec;
	if (!memcmp(type, &EFI_FILE_INFO_ID, sizeof(efi_guid))) {
		rec.assign(EFI_FILE_INFO_HEADER + 2, 0);
		// The root has an empty name and reports size 0; testing for it also keeps the map lookup
		// from adding an entry.
		uint64_t len = f->name.empty() ? 0 : f->volume->files[f->name].size();
		memcpy(rec.data() + 8, &len, 8);
	} else if (!memcmp(type, &EFI_FILE_SYSTEM_INFO_ID, sizeof(efi_guid))) {
		// The extra character is the terminator, already zero from the fill: a 4-character label
		// adds 10 bytes to the header.
		rec.assign(EFI_FILE_SYSTEM_INFO_HEADER + 2 * (f->volume->label.size() + 1), 0);
		memcpy(rec.data() + EFI_FILE_SYSTEM_INFO_HEADER, f->volume->label.data(), 2 * f->volume->label.size());
	} else {
		return EFI_UNSUPPORTED;
	}
	// Both records begin with their own total size as 64 bits, so it is filled in once here.
	uint64_t total = rec.size();
	memcpy(rec.data(), &total, 8);
	return answer(size, buffer, rec);
}

// The volume owns the file until the volume itself goes; closing only marks it. The root counts in
// `open_files` as well, so it must be closed too.
fake_efi_file* new_file(fake_efi_volume* vol, const std::string& name) {
	auto f = std::make_unique<fake_efi_file>();
	f->volume = vol;
	f->name = name;
	f->protocol.revision = EFI_FILE_PROTOCOL_REVISION;
	f->protocol.open = file_open;
	f->protocol.close = file_close;
	f->protocol.read = file_read;
	f->protocol.get_info = file_get_info;
	vol->open_files++;
	vol->all.push_back(std::move(f));
	return vol->all.back().get();
}

efi_status EFIAPI open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
	auto* vol = reinterpret_cast<fake_efi_volume*>(self);
	*root = &new_file(vol, "")->protocol;
	return EFI_SUCCESS;
}

// The handle with `guid` whose device path is the longest leading part of *path.
efi_status EFIAPI locate_device_path(const efi_guid* guid, efi_device_path_protocol** path, efi_handle* device) {
	fake_efi& fw = *fake_efi::current;
	if (!guid || !path || !*path || !device)
		return EFI_INVALID_PARAMETER;
	size_t want = efi_devpath_len(*path);
	size_t best = 0;
	efi_handle found = nullptr;
	for (auto& h : fw.handles) {
		if (!fw.find(h.get(), *guid))
			continue;
		fake_efi_interface* dp = fw.find(h.get(), EFI_DEVICE_PATH_PROTOCOL_GUID);
		if (!dp)
			continue;
		// Leaves out the 4-byte end node, so only the leading nodes are compared. A 20-byte handle
		// path compares 16 bytes, and on a match the caller's path advances by 16 to the remaining
		// nodes.
		size_t len = efi_devpath_len(static_cast<efi_device_path_protocol*>(dp->interface)) - 4;
		if (len <= want && len >= best && !memcmp(dp->interface, *path, len)) {
			best = len;
			found = h.get();
		}
	}
	if (!found)
		return EFI_NOT_FOUND;
	*path = reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(*path) + best);
	*device = found;
	return EFI_SUCCESS;
}

} // namespace

// The firmware is given pointers into `vol`, so the volume must stay where it is and its `path`
// must not be resized while the handle is in use.
void fake_efi_volume_install(fake_efi& fw, fake_efi_volume& vol) {
	vol.fs.revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
	vol.fs.open_volume = open_volume;
	vol.handle = nullptr;
	fw.install(&vol.handle, EFI_DEVICE_PATH_PROTOCOL_GUID, vol.path.data());
	fw.install(&vol.handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &vol.fs);
	fw.bs.locate_device_path = locate_device_path;
}

} // namespace tarn
