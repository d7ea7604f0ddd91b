#pragma once
// The one way every protocol Tarn installs reaches its owning record from the pointer
// the firmware or an image hands in: the pointer is compared with the instances of the
// records Tarn keeps, never followed, so a stray pointer or one kept past its record's
// removal finds nothing. The caller then makes its own state checks (the network claim,
// a started protocol) on the record it got.
#include "core/list.h"

namespace tarn {

// The record on `records` (linked through its `list` member) whose instance, as given
// by `instance(record)`, is `protocol`; null when none is.
template <typename Record, typename Protocol, typename Instance>
Record* efi_owner(list_head* records, const Protocol* protocol, Instance instance) {
	if (!protocol)
		return nullptr;
	list_for_each_entry(record, records, Record, list) {
		if (instance(record) == protocol)
			return record;
	}
	return nullptr;
}

// The same for an instance embedded in the record as `member`.
template <typename Record, typename Protocol>
Record* efi_owner(list_head* records, Protocol Record::*member, const Protocol* protocol) {
	return efi_owner<Record>(records, protocol, [member](Record* record) { return &(record->*member); });
}

} // namespace tarn
