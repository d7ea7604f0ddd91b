/*
 * Opens all of a disk's paths at once, lets the first transport that can accept data become the
 * active one, and runs each block command over it by stepping the scheduler until a result is
 * stored. The device record is the shared state: close, window and timer callbacks change its
 * active path, path lists and command result, while the synchronous callers loop on those same
 * fields. A lost path clears the active pointer, which makes the next attempt reopen everything.
 * Registration has to come before reads and writes, because it fetches the capacity and block
 * shift that their range checks and splitting depend on.
 */
#include "net/proto/san/sanboot.h"
#include "core/device.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/settings.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "libc/string.h"

namespace tarn {

list_head san_devices = LIST_HEAD_INIT(san_devices);
// Counts repeats after the first attempt: 10 allows 11 attempts in all, and 0 allows one.
unsigned int san_retries = SAN_DEFAULT_RETRIES;

namespace {

// Counted in device blocks, after any CD-ROM shift has been applied. The capacity command ignores
// it and passes null.
struct san_command_params {
	uint64_t lba;
	uint32_t count;
	void* buffer;
	size_t len;
};

using san_command_routine = int (*)(san_device* sandev, const san_command_params* params);

// ---- paths ----------------------------------------------------------------------------

void sandev_command_close(san_device* sandev, int rc) {
	// Every ending of a command comes through here: the device's answer, the time-out or the loss
	// of the path. Storing the result is what releases the loop in sandev_command, and stopping
	// the timer first keeps an old expiry from ending a later command.
	retry_timer_stop(&sandev->timer);
	interface_restart(&sandev->command, rc);
	sandev->command_rc = rc;
}

void sanpath_close(san_path* path, int rc) {
	san_device* sandev = path->sandev;
	path->path_rc = rc;
	list_del(&path->list);
	list_add_tail(&path->list, &sandev->closed);
	// A step still queued from the open must not run on a closed path, where it could make that
	// path active.
	process_del(&path->process);
	// Losing the active path also ends the command in progress with the same error, so its caller
	// stops waiting. With the active pointer cleared, the next attempt reopens the paths.
	if (sandev->active == path) {
		interfaces_restart(rc, &sandev->command, &path->block, nullptr);
		sandev->active = nullptr;
		sandev_command_close(sandev, rc);
	} else {
		interface_restart(&path->block, rc);
	}
}

void sanpath_block_close(san_path* path, int rc) {
	// A transport that ends without an error has still gone away.
	sanpath_close(path, rc ? rc : SANDEV_ENOTCONN);
}

// A transport that sends data on its own (an HTTP transaction) must never start.
size_t sanpath_window(san_path*) { return 0; }

// Runs once after the open and again whenever the transport's window changes. A zero window means
// not ready yet, so the path stays open and waits. The first ready path wins; one that becomes
// ready later is closed with 0, since it did not fail.
void sanpath_step(san_path* path) {
	san_device* sandev = path->sandev;
	if (sandev->active == path || !xfer_window(&path->block))
		return;
	path->path_rc = 0;
	if (!sandev->active)
		sandev->active = path;
	else
		sanpath_close(path, 0);
}

const interface_operation sanpath_block_ops[] = {
	INTF_OP(interface_close, san_path, sanpath_block_close),
	INTF_OP(xfer_window, san_path, sanpath_window),
	INTF_OP(xfer_window_changed, san_path, sanpath_step),
};
const interface_descriptor sanpath_block_desc = INTF_DESC(san_path, block, sanpath_block_ops);
const process_descriptor sanpath_process_desc = PROC_DESC_ONCE(san_path, process, sanpath_step);

void sandev_close_all(san_device* sandev, int rc) {
	// The safe iterator is needed because sanpath_close moves each path to the closed list during
	// the walk.
	list_for_each_entry_safe(path, &sandev->opened, san_path, list)
		sanpath_close(path, rc);
	sandev->active = nullptr;
	sandev_command_close(sandev, rc);
}

// Closing a path leaves its descriptor listed, so descriptors outlast a lost connection. They are
// withdrawn here, when registration fails or the device is unregistered.
void sandev_undescribe(san_device* sandev) {
	for (unsigned int i = 0; i < sandev->paths; i++) {
		san_path* path = &sandev->path[i];
		if (path->desc) {
			acpi_descriptor_remove(path->desc);
			path->desc = nullptr;
		}
	}
}

// Runs the scheduler until `done` holds, for at most the command time-out.
template <typename Done> bool sandev_wait(Done done) {
	unsigned long start = currticks();
	while (!done()) {
		// Unsigned subtraction keeps the elapsed time right even when the tick counter wraps.
		if (currticks() - start >= SAN_COMMAND_TIMEOUT)
			return false;
		scheduler_step();
	}
	return true;
}

// Drops every path and opens all of them afresh, returning 0 with one active. A URI that cannot be
// opened at all ends the attempt and closes the paths opened before it; a path that closes later
// only leaves the race to the others.
int sandev_reopen(san_device* sandev) {
	unquiesce();
	sandev_close_all(sandev, SANDEV_ECONNRESET);

	for (unsigned int i = 0; i < sandev->paths; i++) {
		san_path* path = &sandev->path[i];
		int rc = xfer_open_uri(&path->block, path->uri);
		if (rc != 0) {
			sandev_close_all(sandev, rc);
			return rc;
		}
		if (!(sandev->flags & SAN_NO_DESCRIBE)) {
			// The new connection gets a new descriptor, so the one from the previous connection is
			// taken off its list first.
			if (path->desc)
				acpi_descriptor_remove(path->desc);
			path->desc = acpi_describe(&path->block);
			if (path->desc)
				acpi_descriptor_add(path->desc);
		}
		process_add(&path->process);
		list_del(&path->list);
		list_add_tail(&path->list, &sandev->opened);
		path->path_rc = SANDEV_EINPROGRESS;
	}

	// A transport that neither becomes ready nor closes is given up after a while.
	if (!sandev_wait([&] { return sandev->active || list_empty(&sandev->opened); })) {
		sandev_close_all(sandev, SANDEV_ETIMEDOUT_OPEN);
		return SANDEV_ETIMEDOUT_OPEN;
	}
	if (sandev->active)
		return 0;
	sandev_close_all(sandev, SANDEV_ENODEV);
	if (list_empty(&sandev->closed))
		return SANDEV_ENODEV;
	return list_first_entry(&sandev->closed, san_path, list)->path_rc;
}

// ---- commands -------------------------------------------------------------------------

void sandev_command_expired(san_device* sandev, int) { sandev_command_close(sandev, SANDEV_ETIMEDOUT); }

void sandev_command_capacity(san_device* sandev, block_device_capacity* capacity) { sandev->capacity = *capacity; }

const interface_operation sandev_command_ops[] = {
	INTF_OP(interface_close, san_device, sandev_command_close),
	INTF_OP(block_capacity, san_device, sandev_command_capacity),
};
const interface_descriptor sandev_command_desc = INTF_DESC(san_device, command, sandev_command_ops);

// Runs one command to its end, repeating it after any failure until the retries are used up. A
// time-out by itself leaves the active path in place, so the next attempt may use the same
// connection; only a missing active path causes a reopen.
int sandev_command(san_device* sandev, san_command_routine routine, const san_command_params* params) {
	int rc;
	for (unsigned int attempt = 0;; attempt++) {
		unquiesce();
		// Every reopen tries all paths, so a failed one counts like any other failure:
		// a disk whose paths are all gone then fails instead of hanging its caller.
		if (!sandev->active) {
			rc = sandev_reopen(sandev);
			if (rc != 0) {
				sleep_uninterruptible(SAN_REOPEN_DELAY_SECS);
				goto next;
			}
		}
		// Set before the routine runs, because an answer given inside it would otherwise be
		// overwritten and the loop below would wait for a reply that had already come.
		sandev->command_rc = SANDEV_EINPROGRESS;
		rc = routine(sandev, params);
		if (rc != 0) {
			// Detaches whatever the failed routine may have attached, so the next attempt starts
			// with an unconnected command interface.
			interface_restart(&sandev->command, rc);
			goto next;
		}
		// The device may have answered already, within the routine.
		if (sandev->command_rc == SANDEV_EINPROGRESS) {
			// The timer bounds the loop below: its expiry stores an error in command_rc.
			retry_timer_start_fixed(&sandev->timer, SAN_COMMAND_TIMEOUT);
			while (sandev->command_rc == SANDEV_EINPROGRESS)
				scheduler_step();
		}
		rc = sandev->command_rc;
		if (rc == 0)
			return 0;
	next:
		if (attempt >= san_retries)
			return rc;
	}
}

// Relies on sandev_command having made sure that a path is active.
int sandev_command_read(san_device* sandev, const san_command_params* p) {
	return block_read(&sandev->active->block, &sandev->command, p->lba, p->count, p->buffer, p->len);
}

int sandev_command_write(san_device* sandev, const san_command_params* p) {
	return block_write(&sandev->active->block, &sandev->command, p->lba, p->count, p->buffer, p->len);
}

int sandev_command_read_capacity(san_device* sandev, const san_command_params*) {
	return block_read_capacity(&sandev->active->block, &sandev->command);
}

// Transfers in device blocks, split into requests the device accepts.
int sandev_rw_raw(san_device* sandev, uint64_t lba, uint64_t count, void* buffer, san_command_routine routine) {
	auto* data = static_cast<uint8_t*>(buffer);
	while (count) {
		// A count of 100 with a max_count of 64 becomes requests of 64 and 36. Each one has its
		// own retries, and a failure leaves the earlier chunks transferred.
		uint32_t chunk =
			count < sandev->capacity.max_count ? static_cast<uint32_t>(count) : sandev->capacity.max_count;
		san_command_params params{lba, chunk, data, static_cast<size_t>(chunk * sandev->capacity.blksize)};
		int rc = sandev_command(sandev, routine, &params);
		if (rc != 0)
			return rc;
		lba += chunk;
		count -= chunk;
		data += params.len;
	}
	return 0;
}

int sandev_rw(san_device* sandev, uint64_t lba, uint32_t count, void* buffer, san_command_routine routine) {
	uint64_t blocks = sandev_capacity(sandev);
	// Testing count first keeps the subtraction from wrapping. With 100 blocks and a count of 8,
	// the highest accepted lba is 92.
	if (count > blocks || lba > blocks - count)
		return SANDEV_EINVAL_RANGE;
	// With 512-byte device blocks and a shift of 2, user block 10 with count 3 becomes device
	// block 40 with count 12.
	unsigned int shift = sandev->blksize_shift;
	return sandev_rw_raw(sandev, lba << shift, static_cast<uint64_t>(count) << shift, buffer, routine);
}

// Whatever the device claims must keep every later length computation in range.
bool sandev_capacity_valid(const block_device_capacity& c) {
	// A zero max_count would make sandev_rw_raw loop forever on empty chunks, and a zero blksize
	// would do the same to the shift search in sandev_probe_cdrom.
	return c.blksize && c.blksize <= 0xffffffffu && c.max_count && c.blocks;
}

// Finds the shift that turns device blocks into 2048-byte ones: 512 gives 2, so the probe reads 4
// blocks from block 64 and needs at least 68 on the disk. A size such as 4096 never matches and
// leaves the device an ordinary disk. A failed read is returned and fails the registration.
int sandev_probe_cdrom(san_device* sandev) {
	unsigned int shift = 0;
	uint64_t blksize = sandev->capacity.blksize;
	while ((blksize << shift) < ISO9660_BLKSIZE)
		shift++;
	if ((blksize << shift) != ISO9660_BLKSIZE)
		return 0;
	// A disk too small to hold the volume descriptor is no CD-ROM image.
	uint64_t lba = ISO9660_PROBE_LBA << shift;
	uint64_t count = uint64_t(1) << shift;
	if (sandev->capacity.blocks < lba + count)
		return 0;
	auto* block = static_cast<uint8_t*>(malloc(ISO9660_BLKSIZE));
	if (!block)
		return SANDEV_ENOMEM;
	int rc = sandev_rw_raw(sandev, lba, count, block, sandev_command_read);
	// The literal is split because C, D and the digits are hex digits and would be absorbed into
	// the \x01 escape.
	if (rc == 0 && memcmp(block,
			      "\x01"
			      "CD001",
			      6) == 0) {
		sandev->blksize_shift = shift;
		sandev->is_cdrom = 1;
	}
	free(block);
	return rc;
}

// 0 once every open path's descriptor is complete; the error of a closed path's
// incomplete one; SANDEV_EINPROGRESS while waiting.
int sandev_descriptors_state(san_device* sandev) {
	// Closed paths are checked first, so an incomplete descriptor on one ends the wait at once
	// with its error. Paths without a descriptor do not count.
	list_for_each_entry(path, &sandev->closed, san_path, list) {
		if (path->desc) {
			if (int rc = path->desc->model->complete(path->desc))
				return rc;
		}
	}
	list_for_each_entry(path, &sandev->opened, san_path, list) {
		if (path->desc && path->desc->model->complete(path->desc))
			return SANDEV_EINPROGRESS;
	}
	return 0;
}

// Runs when the last reference goes. The path records and private area lie in the same allocation,
// so only the URI references need separate release.
void sandev_free(refcount* refcnt) {
	san_device* sandev = container_of(refcnt, san_device, refcnt);
	for (unsigned int i = 0; i < sandev->paths; i++)
		uri_put(sandev->path[i].uri);
	free(sandev);
}

int apply_san_retries() {
	uint64_t retries;
	if (settings_fetch_uint(nullptr, &san_retries_setting, &retries) >= 0)
		san_retries = static_cast<unsigned int>(retries);
	else
		san_retries = SAN_DEFAULT_RETRIES;
	// Falling back to the default above means that removing the setting also undoes its effect.
	return 0;
}

} // namespace

SETTINGS_APPLICATOR(SETTINGS_APPLICATOR_ORDER_SAN_RETRIES) san_retries_applicator = {.apply = apply_san_retries};

// Builds one zeroed block holding the device, its paths and the private area, or returns null. The
// private area starts on a 16-byte boundary: if the first two parts take 1000 bytes, it begins at
// 1008. Paths start on the closed list, so later moves can always unlink them first.
san_device* sandev_alloc(uri** uris, unsigned int count, size_t priv_size) {
	constexpr size_t align = 16;
	size_t paths_size = count * sizeof(san_path);
	size_t priv_offset = (sizeof(san_device) + paths_size + align - 1) & ~(align - 1);
	auto* sandev = static_cast<san_device*>(zalloc(priv_offset + priv_size));
	if (!sandev)
		return nullptr;
	ref_init(&sandev->refcnt, sandev_free);
	INIT_LIST_HEAD(&sandev->list);
	intf_init(&sandev->command, &sandev_command_desc, &sandev->refcnt);
	timer_init(&sandev->timer, TIMER_INIT(san_device, timer, sandev_command_expired), &sandev->refcnt);
	INIT_LIST_HEAD(&sandev->opened);
	INIT_LIST_HEAD(&sandev->closed);
	sandev->path = reinterpret_cast<san_path*>(sandev + 1);
	sandev->priv = reinterpret_cast<uint8_t*>(sandev) + priv_offset;
	sandev->paths = count;
	for (unsigned int i = 0; i < count; i++) {
		san_path* path = &sandev->path[i];
		path->sandev = sandev;
		path->index = i;
		path->uri = uri_get(uris[i]);
		list_add_tail(&path->list, &sandev->closed);
		// Path interfaces and processes count references on the whole device, as a path has no
		// lifetime of its own.
		intf_init(&path->block, &sanpath_block_desc, &sandev->refcnt);
		process_init_stopped(&path->process, &sanpath_process_desc, &sandev->refcnt);
		path->path_rc = SANDEV_EINPROGRESS;
	}
	return sandev;
}

san_device* sandev_find(unsigned int drive) {
	list_for_each_entry(sandev, &san_devices, san_device, list) {
		if (sandev->drive == drive)
			return sandev;
	}
	return nullptr;
}

// The device joins the list only after every step has succeeded, so sandev_find does not return a
// half-prepared one. The list takes no reference: the caller keeps its own, on failure as well.
int sandev_register(san_device* sandev, unsigned int drive, unsigned int flags) {
	if (sandev_find(drive))
		return SANDEV_EADDRINUSE;
	sandev->drive = drive;
	sandev->flags = flags;

	int rc = sandev_reopen(sandev);
	if (rc != 0)
		goto err;

	rc = SANDEV_EINPROGRESS;
	if (!sandev_wait([&] {
		    rc = sandev_descriptors_state(sandev);
		    return rc != SANDEV_EINPROGRESS;
	    }))
		rc = SANDEV_ETIMEDOUT_OPEN;
	if (rc != 0)
		goto err;

	rc = sandev_command(sandev, sandev_command_read_capacity, nullptr);
	if (rc != 0)
		goto err;
	if (!sandev_capacity_valid(sandev->capacity)) {
		rc = SANDEV_EINVAL_CAPACITY;
		goto err;
	}

	rc = sandev_probe_cdrom(sandev);
	if (rc != 0)
		goto err;

	list_add_tail(&sandev->list, &san_devices);
	return 0;

err:
	sandev_close_all(sandev, rc);
	sandev_undescribe(sandev);
	return rc;
}

// Closes the paths and withdraws the descriptors but drops no reference; that remains with the
// caller.
void sandev_unregister(san_device* sandev) {
	list_del_init(&sandev->list);
	sandev_close_all(sandev, 0);
	sandev_undescribe(sandev);
}

// Makes a single reopen attempt, without the retries that commands get.
int sandev_reset(san_device* sandev) { return sandev_reopen(sandev); }

int sandev_read(san_device* sandev, uint64_t lba, uint32_t count, void* buffer) {
	return sandev_rw(sandev, lba, count, buffer, sandev_command_read);
}

int sandev_write(san_device* sandev, uint64_t lba, uint32_t count, void* buffer) {
	int rc = sandev_rw(sandev, lba, count, buffer, sandev_command_write);
	// The matching unquiesce runs at the start of each later command attempt.
	if (rc == 0)
		quiesce();
	return rc;
}

unsigned int san_default_drive() {
	uint64_t drive;
	if (settings_fetch_uint(nullptr, &san_drive_setting, &drive) >= 0)
		return static_cast<unsigned int>(drive);
	return SAN_DEFAULT_DRIVE;
}

} // namespace tarn
