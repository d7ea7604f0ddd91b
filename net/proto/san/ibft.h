#pragma once
// The iSCSI Boot Firmware Table: built from every iSCSI session's descriptor, so that
// the operating system can reach its disk again the same way.
#include "core/errno.h"
#include "net/proto/san/acpi.h"

namespace tarn {

constexpr unsigned IBFT_OBJECT = error_object(platform_object::ibft);
constexpr int IBFT_ENOMEM = make_error(ENOMEM, IBFT_OBJECT);
constexpr int IBFT_ENOBUFS = make_error(ENOBUFS, IBFT_OBJECT);
constexpr int IBFT_EAGAIN = make_error(EAGAIN, IBFT_OBJECT);
constexpr int IBFT_EHOSTUNREACH = make_error(EHOSTUNREACH, IBFT_OBJECT);
constexpr int IBFT_EINVAL = make_error(EINVAL, IBFT_OBJECT);

// EAGAIN until the session's connection has told it the target's address.
int ibft_complete(acpi_descriptor* desc);
// Builds one iBFT over all sessions and hands it to `installer`; no sessions, no table.
int ibft_install(acpi_installer installer);

} // namespace tarn
