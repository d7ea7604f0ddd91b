// The "file" URI opener: a file read from a firmware volume, the one Tarn was started
// from or one found by its label, streamed to the requester like a download.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "efi/env.h"
#include "efi/expose/local.h"
#include "efi/protocols/simple_file_system.h"
#include "libc/ctype.h"
#include "libc/string.h"

namespace tarn {

// Opens a file on a firmware volume and streams it to the requester. efi_local_open creates the
// record, picks a volume, opens the file to learn its length and only then connects the requester.
// The process, or a change of the transfer window, runs efi_local_step, which delivers the whole
// file in one run and closes. The record is reference counted, and efi_local_close must release
// the two file handles before the last reference goes. reading and closed settle what happens when
// a close arrives in the middle of a read.
struct efi_local {
	refcount refcnt;
	object_interface xfer;
	process proc;
	efi_file_protocol* root;
	efi_file_protocol* file;
	size_t len;
	// Set while the step reads: a disk whose reads run the scheduler (a SAN disk) must
	// neither start the step again nor have the file closed under the read.
	bool reading;
	// Ends the read loop in efi_local_step when the close came from inside it.
	bool closed;
};

namespace {

constexpr unsigned EFI_LOCAL_OBJECT = error_object(platform_object::efi_local);
constexpr int ENOMEM_LOCAL = make_error(ENOMEM, EFI_LOCAL_OBJECT);
constexpr int ENOENT_LOCAL_VOLUME = make_error(ENOENT, EFI_LOCAL_OBJECT, 1);
constexpr int ENOENT_LOCAL_LABEL = make_error(ENOENT, EFI_LOCAL_OBJECT, 2);
constexpr int ENOENT_LOCAL_NAME = make_error(ENOENT, EFI_LOCAL_OBJECT, 3);
constexpr int ENAMETOOLONG_LOCAL = make_error(ENAMETOOLONG, EFI_LOCAL_OBJECT);
constexpr int EINVAL_LOCAL_INFO = make_error(EINVAL, EFI_LOCAL_OBJECT);

constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
constexpr size_t EFI_LOCAL_CHUNK = 4096;

int efi_local_error(efi_status st, unsigned site) { return make_platform_error(st, EFI_LOCAL_OBJECT, site); }

// Frees memory only; root and file must have been closed by efi_local_close before.
void efi_local_free(refcount* refcnt) { free(container_of(refcnt, efi_local, refcnt)); }

void efi_local_step_intf(efi_local* local) { efi_local_step(local); }

const interface_operation efi_local_xfer_ops[] = {
	INTF_OP(xfer_window_changed, efi_local, efi_local_step_intf),
	INTF_OP(interface_close, efi_local, efi_local_close),
};
const interface_descriptor efi_local_xfer_desc = INTF_DESC(efi_local, xfer, efi_local_xfer_ops);
const process_descriptor efi_local_process_desc = PROC_DESC(efi_local, proc, efi_local_step);

// Reads an information record of `type` into a pool-free heap buffer: first asked
// with size 0 for the size it needs. The record must hold at least `header` bytes.
int efi_local_info(efi_file_protocol* file, const efi_guid& type, size_t header, void** info, size_t* len) {
	uintptr_t size = 0;
	efi_status st = file->get_info(file, &type, &size, nullptr);
	// Too small is the expected answer to size 0, so even a success is an error here. The record's
	// size must then lie between header and 64 KiB. On success the caller frees the buffer; on
	// failure *info is untouched.
	if (st != EFI_BUFFER_TOO_SMALL)
		return efi_is_error(st) ? efi_local_error(st, 1) : EINVAL_LOCAL_INFO;
	if (size < header || size > 0x10000)
		return EINVAL_LOCAL_INFO;
	void* buf = zalloc(size);
	if (!buf)
		return ENOMEM_LOCAL;
	st = file->get_info(file, &type, &size, buf);
	if (efi_is_error(st)) {
		free(buf);
		return efi_local_error(st, 2);
	}
	*info = buf;
	*len = size;
	return 0;
}

} // namespace

// Returns the text's length and writes nothing if it does not fit: with out_len 4, "BOOT" returns
// 4 and leaves out alone. Callers must compare the result with out_len before they read out.
size_t efi_local_narrow(char* out, size_t out_len, const char16_t* in, size_t in_max) {
	size_t n = 0;
	while (n < in_max && in[n])
		n++;
	if (n >= out_len)
		return n;
	for (size_t i = 0; i < n; i++)
		out[i] = static_cast<char>(in[i]);
	out[n] = '\0';
	return n;
}

int efi_local_volume_match(efi_local* local, efi_handle handle, efi_file_protocol* root, const char* label) {
	(void)local;
	(void)handle;
	void* buf;
	size_t size;
	int rc = efi_local_info(root, EFI_FILE_SYSTEM_INFO_ID, EFI_FILE_SYSTEM_INFO_HEADER, &buf, &size);
	if (rc != 0)
		return rc;
	auto* info = static_cast<efi_file_system_info*>(buf);
	char name[EFI_LOCAL_NAME_MAX + 1];
	// The label is bounded by the record's real size, so one without a terminator is not read past
	// the buffer.
	size_t n = efi_local_narrow(name, sizeof(name), info->volume_label,
				    (size - EFI_FILE_SYSTEM_INFO_HEADER) / sizeof(char16_t));
	rc = (n < sizeof(name) && strcasecmp(name, label) == 0) ? 0 : ENOENT_LOCAL_LABEL;
	free(buf);
	return rc;
}

// Can run twice for one transfer: first from the requester during a read, when the handles stay
// open, then from efi_local_step, which closes them. Clearing the pointers keeps a handle from
// being closed twice.
void efi_local_close(efi_local* local, int rc) {
	process_del(&local->proc);
	local->closed = true;
	interface_shutdown(&local->xfer, rc);
	// The step closes the file once its read has returned.
	if (local->reading)
		return;
	if (local->file) {
		local->file->close(local->file);
		local->file = nullptr;
	}
	if (local->root) {
		local->root->close(local->root);
		local->root = nullptr;
	}
}

void efi_local_step(efi_local* local) {
	if (local->reading || !local->file || xfer_window(&local->xfer) == 0)
		return;
	// Closing drops the references the process and the interface hold.
	ref_get(&local->refcnt);
	local->reading = true;
	// Moves to the end and back before any data, so the receiver meets the full length first.
	int rc = xfer_seek(&local->xfer, static_cast<int64_t>(local->len));
	if (rc == 0)
		rc = xfer_seek(&local->xfer, 0);
	// A file of 10000 bytes is requested as 4096, 4096 and 1808. An empty file skips the loop and
	// closes with success.
	for (size_t remaining = local->len; rc == 0 && remaining && !local->closed;) {
		size_t chunk = remaining < EFI_LOCAL_CHUNK ? remaining : EFI_LOCAL_CHUNK;
		io_buffer* iobuf = xfer_alloc_iob(&local->xfer, chunk);
		if (!iobuf) {
			rc = ENOMEM_LOCAL;
			break;
		}
		uintptr_t got = chunk;
		efi_status st = local->file->read(local->file, &got, iob_put(iobuf, chunk));
		if (efi_is_error(st) || got > chunk) {
			free_iob(iobuf);
			rc = efi_is_error(st) ? efi_local_error(st, 3) : EINVAL_LOCAL_INFO;
			break;
		}
		iob_unput(iobuf, chunk - got);
		rc = xfer_deliver_iob(&local->xfer, iobuf);
		remaining -= chunk;
	}
	// Must be cleared before the close, which would otherwise leave the file and root open.
	local->reading = false;
	efi_local_close(local, rc);
	ref_put(&local->refcnt);
}

namespace {

// Opens the root of the first candidate volume that fits: the wanted label, or the
// first one that opens at all when there is none.
int efi_local_open_volume(efi_local* local, const char* label) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle* handles = nullptr;
	efi_handle single = nullptr;
	uintptr_t count = 0;
	// With a label, all file system volumes are candidates; without one, only the volume on the
	// path Tarn was loaded from. A volume that fails to open is passed over, and the error comes
	// only when none is left.
	if (label) {
		efi_status st = bs->locate_handle_buffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr,
							 &count, &handles);
		if (efi_is_error(st))
			return efi_local_error(st, 4);
	} else {
		efi_device_path_protocol* path = efi_loaded_image_path;
		if (!path)
			return ENOENT_LOCAL_VOLUME;
		efi_status st = bs->locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &single);
		if (efi_is_error(st))
			return efi_local_error(st, 5);
		// Lets the loop serve both cases. The buffer is freed afterwards only if the firmware
		// allocated it.
		handles = &single;
		count = 1;
	}
	for (uintptr_t i = 0; i < count && !local->root; i++) {
		void* intf;
		efi_status st = bs->open_protocol(handles[i], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &intf,
						  efi_image_handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
		if (efi_is_error(st))
			continue;
		auto* fs = static_cast<efi_simple_file_system_protocol*>(intf);
		efi_file_protocol* root = nullptr;
		st = fs->open_volume(fs, &root);
		bs->close_protocol(handles[i], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, efi_image_handle, nullptr);
		if (efi_is_error(st) || !root)
			continue;
		if (label && efi_local_volume_match(local, handles[i], root, label) != 0) {
			root->close(root);
			continue;
		}
		local->root = root;
	}
	if (handles != &single)
		bs->free_pool(handles);
	return local->root ? 0 : ENOENT_LOCAL_VOLUME;
}

// The directory-independent text of Tarn's own file path, with '/' separators.
int efi_local_base_path(char* out, size_t out_len) {
	// Joins the texts of the file path nodes: "\efi\a.efi" becomes "/efi/a.efi". Without a loaded
	// image or a path the result is empty and still a success.
	size_t used = 0;
	out[0] = '\0';
	if (!efi_loaded_image || !efi_loaded_image->file_path)
		return 0;
	const auto* node = efi_loaded_image->file_path;
	// Bounded by the total a path may have, so a damaged path cannot run on.
	for (unsigned nodes = 0; nodes < 64 && !efi_devpath_is_end(node); nodes++) {
		size_t len = efi_devpath_node_len(node);
		// A length below the header size, such as 0, would keep the walk on the same node.
		if (len < sizeof(*node))
			break;
		if (node->type == MEDIA_DEVICE_PATH && node->sub_type == MEDIA_FILEPATH_DP) {
			// The node's text is not necessarily aligned, so it is read bytewise.
			const uint8_t* text = reinterpret_cast<const uint8_t*>(node) + sizeof(*node);
			size_t chars = (len - sizeof(*node)) / 2;
			for (size_t i = 0; i < chars; i++) {
				char16_t c = static_cast<char16_t>(text[2 * i] | (text[2 * i + 1] << 8));
				if (!c)
					break;
				if (used + 1 >= out_len)
					return ENAMETOOLONG_LOCAL;
				out[used++] = c == u'\\' ? '/' : static_cast<char>(c);
			}
			out[used] = '\0';
		}
		node = reinterpret_cast<const efi_device_path_protocol*>(reinterpret_cast<const uint8_t*>(node) + len);
	}
	return 0;
}

int efi_local_open_file(efi_local* local, const char* name) {
	char base[EFI_LOCAL_PATH_MAX + 1];
	int rc = efi_local_base_path(base, sizeof(base));
	if (rc != 0)
		return rc;
	char* resolved = uri_resolve_path(base, name);
	if (!resolved)
		return ENOMEM_LOCAL;
	size_t n = strlen(resolved);
	if (n > EFI_LOCAL_PATH_MAX) {
		free(resolved);
		return ENAMETOOLONG_LOCAL;
	}
	auto* wide = static_cast<char16_t*>(malloc((n + 1) * sizeof(char16_t)));
	if (!wide) {
		free(resolved);
		return ENOMEM_LOCAL;
	}
	// Turns separators back into the firmware's form, "/efi/b" into "\efi\b"; i <= n copies the
	// terminator too.
	for (size_t i = 0; i <= n; i++)
		wide[i] = resolved[i] == '/' ? u'\\' : static_cast<unsigned char>(resolved[i]);
	free(resolved);
	efi_status st = local->root->open(local->root, &local->file, wide, EFI_FILE_MODE_READ, 0);
	free(wide);
	if (efi_is_error(st)) {
		local->file = nullptr;
		return st == EFI_NOT_FOUND ? ENOENT_LOCAL_NAME : efi_local_error(st, 6);
	}

	void* buf;
	size_t size;
	// If this fails the file stays open, and efi_local_open closes it through efi_local_close.
	rc = efi_local_info(local->file, EFI_FILE_INFO_ID, EFI_FILE_INFO_HEADER, &buf, &size);
	if (rc != 0)
		return rc;
	uint64_t file_size = static_cast<efi_file_info*>(buf)->file_size;
	free(buf);
	// Half the range of size_t also keeps the length positive when efi_local_step casts it to
	// int64_t.
	if (file_size > (~static_cast<size_t>(0)) / 2)
		return EINVAL_LOCAL_INFO;
	local->len = static_cast<size_t>(file_size);
	return 0;
}

} // namespace

// The URI's host is the volume label, and an empty one means Tarn's own volume. An opaque part
// takes precedence over the path as the file name.
int efi_local_open(object_interface* xfer, uri* u) {
	const char* volume = (u->host && u->host[0]) ? u->host : nullptr;
	const char* name = u->opaque ? u->opaque : u->path;
	if (!name || !name[0])
		return ENOENT_LOCAL_NAME;

	auto* local = static_cast<efi_local*>(zalloc(sizeof(efi_local)));
	if (!local)
		return ENOMEM_LOCAL;
	ref_init(&local->refcnt, efi_local_free);
	intf_init(&local->xfer, &efi_local_xfer_desc, &local->refcnt);
	process_init(&local->proc, &efi_local_process_desc, &local->refcnt);

	int rc = efi_local_open_volume(local, volume);
	if (rc == 0)
		rc = efi_local_open_file(local, name);
	// The requester is connected last, so a failed open reaches it only through the return code.
	if (rc == 0)
		interface_plug_plug(&local->xfer, xfer);
	else
		efi_local_close(local, rc);
	// Drops the reference from ref_init; after a success the process and the interface keep the
	// record alive.
	ref_put(&local->refcnt);
	return rc;
}

URI_OPENER(URI_OPENER_ORDER_FILE) efi_local_uri_opener = {.scheme = "file", .open = efi_local_open};

} // namespace tarn
