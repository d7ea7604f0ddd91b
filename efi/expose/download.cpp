// Tarn's download protocol: an image started by Tarn opens any URI Tarn can open and
// gets the data through its own callbacks, driving the transfer by polling.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/xfer.h"
#include "efi/expose/download.h"
#include "efi/env.h"
#include "efi/owner.h"
#include "efi/protocols/download.h"

namespace tarn {

namespace {

constexpr unsigned EFI_DOWNLOAD_OBJECT = error_object(platform_object::efi_download);
constexpr int ENOMEM_DOWNLOAD = make_error(ENOMEM, EFI_DOWNLOAD_OBJECT);

struct efi_download_file {
	refcount refcnt;
	list_head list; // in efi_downloads while the download is live
	object_interface xfer;
	uint64_t pos;
	tarn_download_data_callback data_callback;
	tarn_download_finish_callback finish_callback;
	void* context;
};

// Live downloads: Abort acts only on a handle found here, so a finished or foreign
// pointer from the image is refused rather than trusted.
list_head efi_downloads = LIST_HEAD_INIT(efi_downloads);

efi_download_file* efi_download_find(void* handle) {
	return efi_owner<efi_download_file>(&efi_downloads, handle,
					    [](efi_download_file* file) { return static_cast<void*>(file); });
}

void efi_download_free(refcount* refcnt) { free(container_of(refcnt, efi_download_file, refcnt)); }

// Ends the download once: the image hears of it, the transfer is shut down and the
// claim taken at start goes. The record itself goes with the last reference, after
// whatever call brought us here has returned.
void efi_download_close(efi_download_file* file, int rc) {
	if (list_empty(&file->list))
		return;
	list_del(&file->list);
	INIT_LIST_HEAD(&file->list);
	if (file->finish_callback)
		file->finish_callback(file->context, error_to_efi(rc));
	interface_shutdown(&file->xfer, rc);
	efi_snp_add_claim(-1);
	ref_put(&file->refcnt);
}

int efi_download_deliver(efi_download_file* file, io_buffer* iobuf, xfer_metadata* meta) {
	if (meta) {
		if (meta->flags & XFER_FL_ABS_OFFSET)
			file->pos = 0;
		file->pos += static_cast<uint64_t>(meta->offset);
	}
	size_t len = iob_len(iobuf);
	efi_status st = file->data_callback(file->context, iobuf->data, len, file->pos);
	free_iob(iobuf);
	if (efi_is_error(st)) {
		int rc = make_platform_error(st, EFI_DOWNLOAD_OBJECT, 1);
		efi_download_close(file, rc);
		return rc;
	}
	file->pos += len;
	return 0;
}

const interface_operation efi_download_ops[] = {
	INTF_OP(xfer_deliver, efi_download_file, efi_download_deliver),
	INTF_OP(interface_close, efi_download_file, efi_download_close),
};
const interface_descriptor efi_download_desc = INTF_DESC(efi_download_file, xfer, efi_download_ops);

efi_status EFIAPI efi_download_start(tarn_download_protocol*, char* url, tarn_download_data_callback data_callback,
				     tarn_download_finish_callback finish_callback, void* context, void** handle) {
	if (!url || !data_callback || !handle)
		return EFI_INVALID_PARAMETER;
	efi_snp_add_claim(+1);
	auto* file = static_cast<efi_download_file*>(zalloc(sizeof(efi_download_file)));
	if (!file) {
		efi_snp_add_claim(-1);
		return error_to_efi(ENOMEM_DOWNLOAD);
	}
	ref_init(&file->refcnt, efi_download_free);
	INIT_LIST_HEAD(&file->list);
	intf_init(&file->xfer, &efi_download_desc, &file->refcnt);
	file->data_callback = data_callback;
	file->finish_callback = finish_callback;
	file->context = context;
	// Live before the open, so a source that ends at once still ends it properly; the
	// list's reference is the one allocation gave, and close drops it.
	list_add_tail(&file->list, &efi_downloads);
	int rc = xfer_open(&file->xfer, LOCATION_URI_STRING, static_cast<const char*>(url));
	if (rc != 0) {
		if (!list_empty(&file->list)) {
			list_del(&file->list);
			interface_shutdown(&file->xfer, rc);
			efi_snp_add_claim(-1);
			ref_put(&file->refcnt);
		}
		return error_to_efi(rc);
	}
	*handle = file;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_download_abort(tarn_download_protocol*, void* handle, efi_status status) {
	efi_download_file* file = efi_download_find(handle);
	if (!file)
		return EFI_INVALID_PARAMETER;
	efi_download_close(file, make_platform_error(status, EFI_DOWNLOAD_OBJECT, 2));
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_download_poll(tarn_download_protocol*) {
	scheduler_step();
	return EFI_SUCCESS;
}

tarn_download_protocol efi_download_protocol = {
	.start = efi_download_start, .abort = efi_download_abort, .poll = efi_download_poll};

int efi_download_error(efi_status st, unsigned site) { return make_platform_error(st, EFI_DOWNLOAD_OBJECT, site); }

} // namespace

int efi_download_install(efi_handle handle) {
	efi_status st = efi_systab->boot_services->install_multiple_protocol_interfaces(
		&handle, &TARN_DOWNLOAD_PROTOCOL_GUID, &efi_download_protocol, nullptr);
	return efi_is_error(st) ? efi_download_error(st, 3) : 0;
}

void efi_download_uninstall(efi_handle handle) {
	efi_systab->boot_services->uninstall_multiple_protocol_interfaces(handle, &TARN_DOWNLOAD_PROTOCOL_GUID,
									  &efi_download_protocol, nullptr);
}

} // namespace tarn
