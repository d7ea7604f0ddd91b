// The network claim: while Tarn itself uses the network (its whole run, or one service
// call made by an image it started), the cooperative flow runs at TPL_CALLBACK and the
// devices Tarn exposes to the firmware refuse work.
#include "efi/env.h"
#include "efi/expose/snp.h"

namespace tarn {

static int efi_snp_claim;
static efi_tpl efi_snp_old_tpl;
static bool efi_snp_raised;

int efi_snp_claimed() { return efi_snp_claim != 0; }

void efi_snp_add_claim(int delta) {
	efi_boot_services* bs = efi_systab->boot_services;
	// Raising to a lower level than the current one is not allowed: a claim taken from
	// a notification above TPL_CALLBACK leaves the level alone.
	if (efi_snp_claim == 0) {
		efi_snp_raised = efi_current_tpl() <= TPL_CALLBACK;
		if (efi_snp_raised)
			efi_snp_old_tpl = bs->raise_tpl(TPL_CALLBACK);
	}
	// A release without a claim is a caller's bug; the count never goes below zero.
	if (delta < 0 && -delta > efi_snp_claim)
		delta = -efi_snp_claim;
	efi_snp_claim += delta;
	efi_snp_claim_changed();
	if (efi_snp_claim == 0 && efi_snp_raised) {
		efi_snp_raised = false;
		bs->restore_tpl(efi_snp_old_tpl);
	}
}

efi_tpl_callback::efi_tpl_callback() : old_(0), raised_(efi_current_tpl() <= TPL_CALLBACK) {
	if (raised_)
		old_ = efi_systab->boot_services->raise_tpl(TPL_CALLBACK);
}

efi_tpl_callback::~efi_tpl_callback() {
	if (raised_)
		efi_systab->boot_services->restore_tpl(old_);
}

} // namespace tarn
