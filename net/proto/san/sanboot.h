#pragma once
// SAN devices: a network disk reached through one or more URIs ("paths"), of which one
// is active at a time. Reads, writes and resets are synchronous: each runs the scheduler
// until the block device answers, reopening the paths and retrying as needed.
#include "core/errno.h"
#include "core/interface.h"
#include "core/list.h"
#include "core/process.h"
#include "core/refcnt.h"
#include "core/timer.h"
#include "net/proto/san/acpi.h"
#include "net/proto/san/blockdev.h"

namespace tarn {

struct uri;
struct san_device;

constexpr unsigned SANDEV_OBJECT = error_object(core_object::sandev);
constexpr int SANDEV_EADDRINUSE = make_error(EADDRINUSE, SANDEV_OBJECT);
constexpr int SANDEV_ENODEV = make_error(ENODEV, SANDEV_OBJECT);
constexpr int SANDEV_ENOTCONN = make_error(ENOTCONN, SANDEV_OBJECT);
constexpr int SANDEV_ECONNRESET = make_error(ECONNRESET, SANDEV_OBJECT);
constexpr int SANDEV_ETIMEDOUT = make_error(ETIMEDOUT, SANDEV_OBJECT);
constexpr int SANDEV_ETIMEDOUT_OPEN = make_error(ETIMEDOUT, SANDEV_OBJECT, 1);
constexpr int SANDEV_EINPROGRESS = make_error(EINPROGRESS, SANDEV_OBJECT);
constexpr int SANDEV_ENOMEM = make_error(ENOMEM, SANDEV_OBJECT);
constexpr int SANDEV_EINVAL_RANGE = make_error(EINVAL, SANDEV_OBJECT);
constexpr int SANDEV_EINVAL_CAPACITY = make_error(EINVAL, SANDEV_OBJECT, 1);

// Device flags.
constexpr unsigned SAN_NO_DESCRIBE = 0x1; // the paths' ACPI descriptors are not collected

constexpr unsigned SAN_DEFAULT_DRIVE = 0x80;
constexpr unsigned SAN_DEFAULT_RETRIES = 10;
constexpr unsigned long SAN_COMMAND_TIMEOUT = 15 * TICKS_PER_SEC;
constexpr unsigned SAN_REOPEN_DELAY_SECS = 5;
// An ISO9660 volume descriptor sits at 2048-byte block 16 and starts with 0x01 "CD001".
constexpr uint64_t ISO9660_PROBE_LBA = 16;
constexpr size_t ISO9660_BLKSIZE = 2048;

struct san_path {
	san_device* sandev;
	unsigned int index;
	tarn::uri* uri;         // referenced
	list_head list;         // in the device's opened or closed list
	object_interface block; // to the transport opened from the URI
	tarn::process process;  // "sanpath_step"
	int path_rc;            // SANDEV_EINPROGRESS until ready, 0 once ready, else why it closed
	acpi_descriptor* desc;  // listed in its model while set
};

struct san_device {
	refcount refcnt;
	list_head list; // in the registered devices' list
	unsigned int drive;
	unsigned int flags;
	object_interface command; // data interface of the block operation in progress
	retry_timer timer;        // the command's time-out
	int command_rc;
	block_device_capacity capacity;
	unsigned int blksize_shift; // user blocks are 2^shift device blocks (CD-ROM images)
	unsigned int is_cdrom;
	void* priv;
	unsigned int paths;
	san_path* active;
	list_head opened;
	list_head closed;
	san_path* path; // `paths` records, in URI order, inside the same allocation
};

extern list_head san_devices;
extern unsigned int san_retries;

inline san_device* sandev_get(san_device* sandev) { return ref_get_obj(sandev); }
inline void sandev_put(san_device* sandev) { ref_put_obj(sandev); }

// The device's block size and block count as its user sees them.
inline uint64_t sandev_blksize(const san_device* sandev) { return sandev->capacity.blksize << sandev->blksize_shift; }
inline uint64_t sandev_capacity(const san_device* sandev) { return sandev->capacity.blocks >> sandev->blksize_shift; }

san_device* sandev_alloc(uri** uris, unsigned int count, size_t priv_size);
int sandev_register(san_device* sandev, unsigned int drive, unsigned int flags);
void sandev_unregister(san_device* sandev);
san_device* sandev_find(unsigned int drive);
int sandev_reset(san_device* sandev);
int sandev_read(san_device* sandev, uint64_t lba, uint32_t count, void* buffer);
// Runs every quiescer after a successful write.
int sandev_write(san_device* sandev, uint64_t lba, uint32_t count, void* buffer);
// The setting "san-drive", else 0x80.
unsigned int san_default_drive();

} // namespace tarn
