// The setup form of each exposed network device: built at run time as IFR opcodes and
// a string package, published in the firmware's HII database, its values read and
// written as configuration strings through HII Config Access on a child handle.
#include "core/device.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "core/timer.h"
#include "core/version.h"
#include "efi/drivers/model.h"
#include "efi/env.h"
#include "efi/expose/snp.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/netdevice.h"
#include "support/endian.h"

namespace tarn {

// Builds a setup form for a network device, hands it to the firmware and answers the firmware's
// requests to read or write the settings on it. efi_snp_hii_install collects opcodes and strings
// in an efi_ifr_builder, then registers a path, the package list and Config Access on a new child
// handle; efi_snp_hii_uninstall withdraws them in reverse. Reads and writes both go through
// efi_snp_hii_process, which cuts a string into elements and passes them to the fetch or store
// handler. Form and handlers meet in one key, the setting's name. The applicator rebuilds a form
// when the device's option store has changed.
constexpr unsigned EFI_HII_OBJECT = error_object(platform_object::efi_hii);
constexpr int EFI_HII_ENOTSUP_DB = make_error(ENOTSUP, EFI_HII_OBJECT, 1);
constexpr int EFI_HII_ENOMEM_FORM = make_error(ENOMEM, EFI_HII_OBJECT, 2);
constexpr int EFI_HII_ENOMEM_PATH = make_error(ENOMEM, EFI_HII_OBJECT, 3);
constexpr int EFI_HII_ENOTSUP_NVO = make_error(ENOTSUP, EFI_HII_OBJECT, 4);
constexpr int EFI_HII_ENODEV = make_error(ENODEV, EFI_HII_OBJECT, 5);
constexpr int EFI_HII_EINVAL_HEX = make_error(EINVAL, EFI_HII_OBJECT, 6);
constexpr int EFI_HII_ENOMEM_RESULTS = make_error(ENOMEM, EFI_HII_OBJECT, 7);
constexpr int EFI_HII_EINVAL_ELEMENT = make_error(EINVAL, EFI_HII_OBJECT, 8);
constexpr int EFI_HII_ENOMEM_ELEMENT = make_error(ENOMEM, EFI_HII_OBJECT, 9);
constexpr int EFI_HII_EINVAL_LONG = make_error(EINVAL, EFI_HII_OBJECT, 10);

static efi_boot_services* bs() { return efi_systab->boot_services; }

// ---- IFR and string package builder -----------------------------------------------------

constexpr uint8_t EFI_IFR_FORM_OP = 0x01;
constexpr uint8_t EFI_IFR_TEXT_OP = 0x03;
constexpr uint8_t EFI_IFR_FORM_SET_OP = 0x0e;
constexpr uint8_t EFI_IFR_STRING_OP = 0x1c;
constexpr uint8_t EFI_IFR_VARSTORE_NAME_VALUE_OP = 0x25;
constexpr uint8_t EFI_IFR_END_OP = 0x29;
constexpr uint8_t EFI_IFR_GUID_OP = 0x5f;
// Set in the length byte of an opcode that opens a nested block, which leaves seven bits for the
// length. An opcode with this bit needs its own EFI_IFR_END_OP later on.
constexpr uint8_t EFI_IFR_SCOPE = 0x80;

constexpr uint8_t EFI_IFR_EXTEND_OP_CLASS = 3;
constexpr uint8_t EFI_IFR_EXTEND_OP_SUBCLASS = 4;
constexpr uint16_t EFI_NETWORK_DEVICE_CLASS = 4;
constexpr uint16_t EFI_SINGLE_USE_SUBCLASS = 3;

constexpr uint8_t EFI_HII_SIBT_END = 0x00;
// The type byte is followed by 16-bit characters up to a zero one. The string's number is not
// stored: it follows from the block's position, counted from 1.
constexpr uint8_t EFI_HII_SIBT_STRING_UCS2 = 0x14;

constexpr efi_guid EFI_HII_PLATFORM_SETUP_FORMSET_GUID = {
	0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};
constexpr efi_guid EFI_HII_IBM_UCM_COMPLIANT_FORMSET_GUID = {
	0x5c8e9746, 0xa5f7, 0x4593, {0xaf, 0x1f, 0x66, 0xa8, 0x2a, 0xa1, 0x9c, 0xb1}};
constexpr efi_guid EFI_IFR_TIANO_GUID = {0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};

// Every string question holds at most this many characters.
constexpr unsigned EFI_HII_STRING_MAX = 255;

// Keeps opcodes and strings apart, since both grow while the form is built and opcodes refer to
// strings by number. A zeroed builder is a valid empty one. Package headers are not in here;
// efi_ifr_package adds them.
struct efi_ifr_builder {
	uint8_t* ops;
	size_t ops_len;
	uint8_t* strings;
	size_t strings_len;
	// The last number handed out, 0 before the first. It must rise by one for each block in
	// strings, or opcodes would show the wrong text.
	unsigned string_id;
	unsigned varstore_id;
	unsigned form_id;
	int failed; // the first allocation failure; every later append does nothing
};

// Grows one of the builder's buffers; null once anything failed.
static uint8_t* efi_ifr_grow(efi_ifr_builder* ifr, uint8_t** buf, size_t* len, size_t more) {
	if (ifr->failed)
		return nullptr;
	// realloc keeps the old block when it fails, so *buf changes only after the check and
	// efi_ifr_free can still release it. On success the block may move, which makes pointers from
	// earlier calls stale: an opcode has to be filled in before the next one is appended.
	auto* grown = static_cast<uint8_t*>(realloc(*buf, *len + more));
	if (!grown) {
		ifr->failed = 1;
		return nullptr;
	}
	*buf = grown;
	uint8_t* added = grown + *len;
	*len += more;
	memset(added, 0, more);
	return added;
}

// Appends an opcode of len bytes, its two header bytes included, and returns it for the caller to
// fill from byte 2. The length must stay below 0x80, as the top bit of byte 1 is the scope flag.
static uint8_t* efi_ifr_op(efi_ifr_builder* ifr, uint8_t opcode, size_t len) {
	uint8_t* op = efi_ifr_grow(ifr, &ifr->ops, &ifr->ops_len, len);
	if (op) {
		op[0] = opcode;
		op[1] = static_cast<uint8_t>(len);
	}
	return op;
}

// Appends a formatted text as a string block and returns its number, or 0 once the builder has
// failed. Callers pass that 0 on unchecked, because efi_ifr_package refuses a failed builder as a
// whole.
static unsigned efi_ifr_string(efi_ifr_builder* ifr, const char* fmt, ...) TARN_PRINTF(2, 3);
static unsigned efi_ifr_string(efi_ifr_builder* ifr, const char* fmt, ...) {
	if (ifr->failed)
		return 0;
	char* text;
	va_list args;
	va_start(args, fmt);
	int len = vasprintf(&text, fmt, args);
	va_end(args);
	if (len < 0) {
		ifr->failed = 1;
		return 0;
	}
	// Counts the terminator, which the zero fill in efi_ifr_grow supplies. "Name" gives 5
	// characters and so a block of 1 + 2 * 5 = 11 bytes.
	size_t chars = static_cast<size_t>(len) + 1;
	uint8_t* block = efi_ifr_grow(ifr, &ifr->strings, &ifr->strings_len, 1 + 2 * chars);
	if (block) {
		block[0] = EFI_HII_SIBT_STRING_UCS2;
		for (size_t i = 0; i < static_cast<size_t>(len); i++)
			put_le16(block + 1 + 2 * i, static_cast<unsigned char>(text[i]));
	}
	free(text);
	return block ? ++ifr->string_id : 0;
}

static void efi_ifr_end_op(efi_ifr_builder* ifr) { efi_ifr_op(ifr, EFI_IFR_END_OP, 2); }

// Opens the form set; classes ends with a null pointer. The opcode takes 23 bytes plus 16 for each
// class: two classes make 55, or 0x37, and the scope bit turns that into 0xb7. Seven length bits
// leave room for at most six classes.
static void efi_ifr_form_set_op(efi_ifr_builder* ifr, const efi_guid* guid, unsigned title, unsigned help,
				const efi_guid* const* classes) {
	size_t count = 0;
	while (classes[count])
		count++;
	uint8_t* op = efi_ifr_op(ifr, EFI_IFR_FORM_SET_OP, 23 + 16 * count);
	if (!op)
		return;
	op[1] |= EFI_IFR_SCOPE;
	memcpy(op + 2, guid, sizeof(*guid));
	put_le16(op + 18, title);
	put_le16(op + 20, help);
	op[22] = static_cast<uint8_t>(count);
	for (size_t i = 0; i < count; i++)
		memcpy(op + 23 + 16 * i, classes[i], sizeof(efi_guid));
}

static void efi_ifr_guid_op(efi_ifr_builder* ifr, uint8_t extended, uint16_t value) {
	uint8_t* op = efi_ifr_op(ifr, EFI_IFR_GUID_OP, 21);
	if (!op)
		return;
	memcpy(op + 2, &EFI_IFR_TIANO_GUID, sizeof(efi_guid));
	op[18] = extended;
	put_le16(op + 19, value);
}
static void efi_ifr_guid_class_op(efi_ifr_builder* ifr, uint16_t cls) {
	efi_ifr_guid_op(ifr, EFI_IFR_EXTEND_OP_CLASS, cls);
}
static void efi_ifr_guid_subclass_op(efi_ifr_builder* ifr, uint16_t subclass) {
	efi_ifr_guid_op(ifr, EFI_IFR_EXTEND_OP_SUBCLASS, subclass);
}

// Declares a store whose values are addressed by name and not by offset, which is why the
// configuration strings consist of name=value elements. The returned number ties the questions to
// this store.
static unsigned efi_ifr_varstore_name_value_op(efi_ifr_builder* ifr, const efi_guid* guid) {
	uint8_t* op = efi_ifr_op(ifr, EFI_IFR_VARSTORE_NAME_VALUE_OP, 20);
	if (!op)
		return 0;
	put_le16(op + 2, ++ifr->varstore_id);
	memcpy(op + 4, guid, sizeof(*guid));
	return ifr->varstore_id;
}

// Opens a scope inside that of the form set, so the form's end opcode has to come before the form
// set's.
static unsigned efi_ifr_form_op(efi_ifr_builder* ifr, unsigned title) {
	uint8_t* op = efi_ifr_op(ifr, EFI_IFR_FORM_OP, 6);
	if (!op)
		return 0;
	op[1] |= EFI_IFR_SCOPE;
	put_le16(op + 2, ++ifr->form_id);
	put_le16(op + 4, title);
	return ifr->form_id;
}

static void efi_ifr_text_op(efi_ifr_builder* ifr, unsigned prompt, unsigned help, unsigned text_two) {
	uint8_t* op = efi_ifr_op(ifr, EFI_IFR_TEXT_OP, 8);
	if (!op)
		return;
	put_le16(op + 2, prompt);
	put_le16(op + 4, help);
	put_le16(op + 6, text_two);
}

// Adds an editable text. With a name/value store, varstore_info is the string number of the key
// under which the browser asks for and returns the value. The size limits have one byte each, so
// EFI_HII_STRING_MAX is already the largest that fits.
static void efi_ifr_string_op(efi_ifr_builder* ifr, unsigned prompt, unsigned help, unsigned question_id,
			      unsigned varstore_id, unsigned varstore_info, uint8_t flags, uint8_t min_size,
			      uint8_t max_size, uint8_t string_flags) {
	uint8_t* op = efi_ifr_op(ifr, EFI_IFR_STRING_OP, 16);
	if (!op)
		return;
	put_le16(op + 2, prompt);
	put_le16(op + 4, help);
	put_le16(op + 6, question_id);
	put_le16(op + 8, varstore_id);
	put_le16(op + 10, varstore_info);
	op[12] = flags;
	op[13] = min_size;
	op[14] = max_size;
	op[15] = string_flags;
}

// The package list: forms, strings, end. A heap block, or null.
static efi_hii_package_list_header* efi_ifr_package(efi_ifr_builder* ifr, const efi_guid* list_guid,
						    const char* language, unsigned language_name) {
	if (ifr->failed)
		return nullptr;
	size_t forms_len = 4 + ifr->ops_len;
	// The language starts at byte 46 and its terminator adds one: for "en-us" the string blocks
	// begin at offset 52. The extra byte in strings_len is the closing EFI_HII_SIBT_END, and the 4
	// in total is the end package, a bare header.
	size_t strings_hdr = 47 + strlen(language);
	size_t strings_len = strings_hdr + ifr->strings_len + 1;
	size_t total = sizeof(efi_hii_package_list_header) + forms_len + strings_len + 4;
	// Package lengths have 24 bits.
	if (forms_len > 0xffffff || strings_len > 0xffffff)
		return nullptr;
	auto* list = static_cast<uint8_t*>(zalloc(total));
	if (!list)
		return nullptr;
	memcpy(list, list_guid, sizeof(*list_guid));
	put_le32(list + 16, total);

	uint8_t* forms = list + sizeof(efi_hii_package_list_header);
	put_le24(forms, forms_len);
	forms[3] = EFI_HII_PACKAGE_FORMS;
	memcpy(forms + 4, ifr->ops, ifr->ops_len);

	uint8_t* strings = forms + forms_len;
	put_le24(strings, strings_len);
	strings[3] = EFI_HII_PACKAGE_STRINGS;
	put_le32(strings + 4, strings_hdr);
	put_le32(strings + 8, strings_hdr);
	// The 16-character language window stays zero.
	put_le16(strings + 44, language_name);
	memcpy(strings + 46, language, strlen(language) + 1);
	memcpy(strings + strings_hdr, ifr->strings, ifr->strings_len);
	strings[strings_hdr + ifr->strings_len] = EFI_HII_SIBT_END;

	uint8_t* end = strings + strings_len;
	put_le24(end, 4);
	end[3] = EFI_HII_PACKAGE_END;
	return reinterpret_cast<efi_hii_package_list_header*>(list);
}

// Needed after a failure too, since a failed builder still owns what it had allocated.
static void efi_ifr_free(efi_ifr_builder* ifr) {
	free(ifr->ops);
	free(ifr->strings);
	*ifr = {};
}

// ---- the form ---------------------------------------------------------------------------

static void efi_snp_hii_random_guid(efi_guid* guid) {
	auto* bytes = reinterpret_cast<uint8_t*>(guid);
	for (size_t i = 0; i < sizeof(*guid); i++)
		bytes[i] = static_cast<uint8_t>(random());
}

// Null while the device has no option store. Callers look it up afresh, as a store can come or go
// after the form was built.
static settings* efi_snp_hii_settings(efi_snp_device* snpdev) {
	return settings_find_child(netdev_settings(snpdev->netdev), "nvo");
}

// Visits every predefined setting the option store accepts, once for each tag run.
template <typename Visit> static int efi_snp_hii_each_setting(settings* nvo, Visit visit) {
	// The last setting visited, not the last one seen. Only this one is compared, so settings with
	// the same tag must be neighbours in the table; otherwise the form would ask for one tag
	// twice.
	const setting* previous = nullptr;
	for (const setting& s : TARN_TABLE(predefined_settings)) {
		if (!setting_applies(nvo, &s))
			continue;
		if (previous && setting_compare(&s, previous) == 0)
			continue;
		previous = &s;
		int rc = visit(&s);
		if (rc != 0)
			return rc;
	}
	return 0;
}

// Appends each string before the opcode that needs its number. Nothing is checked on the way: a
// failed builder ignores later appends, and efi_ifr_package then returns null. The caller owns the
// returned block.
static efi_hii_package_list_header* efi_snp_hii_package_list(efi_snp_device* snpdev) {
	net_device* netdev = snpdev->netdev;
	const char* driver = (netdev->dev && netdev->dev->driver_name) ? netdev->dev->driver_name : "";
	const char* device = netdev->dev ? netdev->dev->name : "";
	efi_guid package_guid, formset_guid, varstore_guid;
	// Fresh GUIDs for each build keep the forms of several devices apart in the one HII database.
	efi_snp_hii_random_guid(&package_guid);
	efi_snp_hii_random_guid(&formset_guid);
	efi_snp_hii_random_guid(&varstore_guid);

	efi_ifr_builder ifr = {};
	unsigned title = efi_ifr_string(&ifr, "%s (%s)", product_name, netdev->ll_protocol->ntoa(netdev->ll_addr));
	unsigned help = efi_ifr_string(&ifr, "Configure %s", product_name);
	const efi_guid* classes[] = {&EFI_HII_PLATFORM_SETUP_FORMSET_GUID, &EFI_HII_IBM_UCM_COMPLIANT_FORMSET_GUID,
				     nullptr};
	efi_ifr_form_set_op(&ifr, &formset_guid, title, help, classes);
	efi_ifr_guid_class_op(&ifr, EFI_NETWORK_DEVICE_CLASS);
	efi_ifr_guid_subclass_op(&ifr, EFI_SINGLE_USE_SUBCLASS);
	unsigned varstore = efi_ifr_varstore_name_value_op(&ifr, &varstore_guid);
	efi_ifr_form_op(&ifr, title);
	struct {
		const char* prompt;
		const char* help;
		const char* text;
	} texts[] = {{"Name", "Firmware product name", product_name},
		     {"Version", "Firmware version", product_version},
		     {"Driver", "Firmware driver", driver},
		     {"Device", "Hardware device", device}};
	for (auto& t : texts) {
		unsigned prompt = efi_ifr_string(&ifr, "%s", t.prompt);
		unsigned text_help = efi_ifr_string(&ifr, "%s", t.help);
		efi_ifr_text_op(&ifr, prompt, text_help, efi_ifr_string(&ifr, "%s", t.text));
	}
	// Without an option store the form still gets its text rows, just no questions.
	settings* nvo = efi_snp_hii_settings(snpdev);
	if (nvo) {
		efi_snp_hii_each_setting(nvo, [&](const setting* s) {
			unsigned prompt = efi_ifr_string(&ifr, "%s", s->description);
			unsigned setting_help = efi_ifr_string(&ifr, "https://tarn.invalid/settings/%s", s->name);
			unsigned name = efi_ifr_string(&ifr, "%s", s->name);
			// The key is the setting's name, by which efi_snp_hii_lookup finds the setting again
			// when the browser sends the value back. The question id is the low 16 bits of the
			// tag.
			efi_ifr_string_op(&ifr, prompt, setting_help, static_cast<uint16_t>(s->tag), varstore, name, 0,
					  0, EFI_HII_STRING_MAX, 0);
			return 0;
		});
	}
	efi_ifr_end_op(&ifr); // form
	efi_ifr_end_op(&ifr); // form set
	// No opcode uses this string, only the header of the string package. It still has to be added
	// before efi_ifr_package copies the string buffer.
	unsigned language_name = efi_ifr_string(&ifr, "English");
	efi_hii_package_list_header* list = efi_ifr_package(&ifr, &package_guid, "en-us", language_name);
	efi_ifr_free(&ifr);
	return list;
}

// The exposed device's path, a hardware vendor node with a fresh GUID, the end node.
static efi_device_path_protocol* efi_snp_hii_path(efi_snp_device* snpdev) {
	// The length includes the end node, which is left out here so that the vendor node can take
	// its place.
	size_t prefix = efi_devpath_len(snpdev->path) - sizeof(efi_device_path_protocol);
	constexpr size_t vendor_len = 20;
	auto* path = static_cast<uint8_t*>(zalloc(prefix + vendor_len + sizeof(efi_device_path_protocol)));
	if (!path)
		return nullptr;
	memcpy(path, snpdev->path, prefix);
	uint8_t* vendor = path + prefix;
	vendor[0] = HARDWARE_DEVICE_PATH;
	vendor[1] = 4;
	put_le16(vendor + 2, vendor_len);
	efi_guid guid;
	efi_snp_hii_random_guid(&guid);
	memcpy(vendor + 4, &guid, sizeof(guid));
	uint8_t* end = vendor + vendor_len;
	end[0] = END_DEVICE_PATH_TYPE;
	end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
	put_le16(end + 2, sizeof(efi_device_path_protocol));
	return reinterpret_cast<efi_device_path_protocol*>(path);
}

// ---- configuration strings --------------------------------------------------------------

// Elements longer than this are refused: nothing Tarn stores or reports comes near it.
constexpr size_t EFI_HII_ELEMENT_MAX = 4096;

// These elements say which form a string is for and name no setting. efi_snp_hii_fetch echoes
// them, efi_snp_hii_store skips them.
static bool efi_snp_hii_header_name(const char* name) {
	return strcasecmp(name, "GUID") == 0 || strcasecmp(name, "NAME") == 0 || strcasecmp(name, "PATH") == 0;
}

// Runs `handle` (name, value or null) over each element, advancing *progress past each
// one that succeeded.
template <typename Handle> static int efi_snp_hii_process(const char16_t* string, char16_t** progress, Handle handle) {
	const char16_t* pos = string;
	// In "GUID=00&foo=0041" the first round hands over GUID and 00, then moves *progress to the f.
	// If foo fails, *progress stays there and shows the caller which element was refused. An
	// element without '=' arrives with a null value.
	while (*pos) {
		size_t len = 0;
		while (pos[len] && pos[len] != u'&') {
			// Checked during the scan, so a string that lacks its terminator is not followed
			// without end. 4096 characters pass, 4097 do not.
			if (++len > EFI_HII_ELEMENT_MAX)
				return EFI_HII_EINVAL_LONG;
		}
		auto* text = static_cast<char*>(malloc(len + 1));
		if (!text)
			return EFI_HII_ENOMEM_ELEMENT;
		char* value = nullptr;
		int rc = 0;
		// Cuts at the first '=' only; a later one belongs to the value. The loop runs on after a
		// refused character, but rc then keeps the handler from being called.
		for (size_t i = 0; i < len; i++) {
			// Narrowing anything beyond 8 bits would turn it into another character.
			if (pos[i] > 0xff)
				rc = EFI_HII_EINVAL_ELEMENT;
			text[i] = static_cast<char>(pos[i]);
			if (text[i] == '=' && !value) {
				text[i] = 0;
				value = text + i + 1;
			}
		}
		text[len] = 0;
		if (rc == 0)
			rc = handle(text, value);
		free(text);
		if (rc != 0)
			return rc;
		pos += len;
		if (*pos == u'&')
			pos++;
		*progress = const_cast<char16_t*>(pos);
	}
	return 0;
}

// The option store and the setting a name stands for.
static int efi_snp_hii_lookup(efi_snp_device* snpdev, const char* name, settings** nvo, const setting** s) {
	*nvo = efi_snp_hii_settings(snpdev);
	if (!*nvo)
		return EFI_HII_ENOTSUP_NVO;
	*s = setting_find_by_name(name);
	if (!*s || !setting_applies(*nvo, *s))
		return EFI_HII_ENODEV;
	return 0;
}

// Appends "&name=value" (no "&" first) to a pool string that the caller frees.
static int efi_snp_hii_append(char16_t** results, const char* name, const char* value) {
	size_t old_len = 0;
	if (*results) {
		while ((*results)[old_len])
			old_len++;
	}
	// With "GUID=00" present, name "foo" and value "0041" this is 7 + 1 + 3 + 1 + 4 = 16
	// characters; the allocation adds one for the terminator.
	size_t len = old_len + (*results ? 1 : 0) + strlen(name) + 1 + strlen(value);
	void* buf;
	// Pool memory and not heap, because the firmware's caller frees the finished string. On
	// failure *results still holds the old string, which efi_snp_hii_extract_config releases.
	if (efi_is_error(bs()->allocate_pool(EfiBootServicesData, (len + 1) * sizeof(char16_t), &buf)))
		return EFI_HII_ENOMEM_RESULTS;
	auto* text = static_cast<char16_t*>(buf);
	char16_t* out = text;
	for (size_t i = 0; i < old_len; i++)
		*out++ = (*results)[i];
	if (*results) {
		*out++ = u'&';
		bs()->free_pool(*results);
	}
	for (const char* p = name; *p; p++)
		*out++ = static_cast<unsigned char>(*p);
	*out++ = u'=';
	for (const char* p = value; *p; p++)
		*out++ = static_cast<unsigned char>(*p);
	*out = 0;
	*results = text;
	return 0;
}

// Appends a setting's formatted text as four hexadecimal digits per character. Secrets
// read as unset: the firmware's screens and whoever asks them never see a password.
static int efi_snp_hii_fetch_setting(settings* nvo, const setting* s, char16_t** results) {
	char* text = nullptr;
	// A setting that cannot be fetched is reported with an empty value and does not fail the whole
	// request.
	if (!setting_is_secret(s) && settings_fetch_formatted_copy(nvo, s, nullptr, nullptr, &text) < 0)
		text = nullptr;
	size_t len = text ? strlen(text) : 0;
	auto* hex = static_cast<char*>(malloc(4 * len + 1));
	if (!hex) {
		free(text);
		return EFI_HII_ENOMEM_RESULTS;
	}
	hex[0] = 0;
	// Each round writes four digits and a terminator that the next round overwrites: "10" becomes
	// "00310030". Without the cast a byte such as 0xe9 could be sign-extended and print as ffff.
	for (size_t i = 0; i < len; i++)
		snprintf(hex + 4 * i, 5, "%04x", static_cast<unsigned char>(text[i]));
	int rc = efi_snp_hii_append(results, s->name, hex);
	free(hex);
	free(text);
	return rc;
}

// Handles one element of a read. A value that comes with a setting's name is ignored; *named
// records that the request asked for a particular setting.
static int efi_snp_hii_fetch(efi_snp_device* snpdev, const char* name, const char* value, char16_t** results,
			     bool* named) {
	if (efi_snp_hii_header_name(name))
		return efi_snp_hii_append(results, name, value ? value : "");
	*named = true;
	settings* nvo;
	const setting* s;
	int rc = efi_snp_hii_lookup(snpdev, name, &nvo, &s);
	return rc != 0 ? rc : efi_snp_hii_fetch_setting(nvo, s, results);
}

static int efi_hex_digit(char c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Handles one element of a write, the reverse of efi_snp_hii_fetch_setting: "00410042" is stored
// as AB. The store is touched only after the whole value has passed the checks.
static int efi_snp_hii_store(efi_snp_device* snpdev, const char* name, const char* value) {
	if (efi_snp_hii_header_name(name))
		return 0;
	settings* nvo;
	const setting* s;
	int rc = efi_snp_hii_lookup(snpdev, name, &nvo, &s);
	if (rc != 0)
		return rc;
	if (!value)
		value = "";
	// Four digits per character; a short last group is ignored.
	size_t groups = strlen(value) / 4;
	// One group above the limit is let in, for 255 characters and a closing NUL. text holds 256
	// characters and a terminator, so the loop stays inside it; 256 characters without a NUL are
	// refused after the loop.
	if (groups > EFI_HII_STRING_MAX + 1)
		return EFI_HII_EINVAL_LONG;
	char text[EFI_HII_STRING_MAX + 2];
	size_t len = 0;
	// Groups after the NUL must still be valid digits, but they are dropped.
	bool ended = false;
	for (size_t g = 0; g < groups; g++) {
		unsigned ch = 0;
		for (size_t i = 0; i < 4; i++) {
			int digit = efi_hex_digit(value[4 * g + i]);
			if (digit < 0)
				return EFI_HII_EINVAL_HEX;
			ch = (ch << 4) | static_cast<unsigned>(digit);
		}
		// Tarn's texts are 8-bit: a wider character would be stored as another one.
		if (ch > 0xff)
			return EFI_HII_EINVAL_HEX;
		// A NUL ends the text, as the browser may send one after it.
		if (ch == 0)
			ended = true;
		if (!ended)
			text[len++] = static_cast<char>(ch);
	}
	if (len > EFI_HII_STRING_MAX)
		return EFI_HII_EINVAL_LONG;
	text[len] = 0;
	// The form shows a secret as empty; routing that empty text back leaves it alone.
	if (setting_is_secret(s) && len == 0)
		return 0;
	return settings_store_formatted(nvo, s, text);
}

static efi_snp_device* efi_snp_hii_owner(const efi_hii_config_access_protocol* hii) {
	return efi_snp_owner(&efi_snp_device::hii, hii);
}

// Returns the named settings, or all of them if none is named. After an error *results is null,
// never a partial answer, while *progress shows how far the request was understood.
static efi_status EFIAPI efi_snp_hii_extract_config(const efi_hii_config_access_protocol* hii, const char16_t* request,
						    char16_t** progress, char16_t** results) {
	efi_tpl_callback tpl;
	efi_snp_device* snpdev = efi_snp_hii_owner(hii);
	if (!progress || !results)
		return EFI_INVALID_PARAMETER;
	*results = nullptr;
	*progress = const_cast<char16_t*>(request);
	if (!snpdev || !request || !*request)
		return EFI_INVALID_PARAMETER;
	bool named = false;
	int rc = efi_snp_hii_process(request, progress, [&](const char* name, const char* value) {
		return efi_snp_hii_fetch(snpdev, name, value, results, &named);
	});
	// The settings follow the echoed header elements. The walk is the one that made the questions,
	// so the answer covers the same settings as the form.
	if (rc == 0 && !named) {
		settings* nvo = efi_snp_hii_settings(snpdev);
		if (nvo)
			rc = efi_snp_hii_each_setting(
				nvo, [&](const setting* s) { return efi_snp_hii_fetch_setting(nvo, s, results); });
	}
	if (rc != 0 && *results) {
		bs()->free_pool(*results);
		*results = nullptr;
	}
	return efi_snp_status(rc);
}

// Stores element by element without rollback: if the third one fails, the first two stay stored
// and *progress points at the third. An empty configuration succeeds, unlike an empty request in
// efi_snp_hii_extract_config.
static efi_status EFIAPI efi_snp_hii_route_config(const efi_hii_config_access_protocol* hii,
						  const char16_t* configuration, char16_t** progress) {
	efi_tpl_callback tpl;
	efi_snp_device* snpdev = efi_snp_hii_owner(hii);
	if (!progress || !snpdev)
		return EFI_INVALID_PARAMETER;
	*progress = const_cast<char16_t*>(configuration);
	if (!configuration || !*configuration)
		return EFI_SUCCESS;
	int rc = efi_snp_hii_process(configuration, progress, [&](const char* name, const char* value) {
		return efi_snp_hii_store(snpdev, name, value);
	});
	return efi_snp_status(rc);
}

// The questions are made with flags 0, so none of them asks the browser for a callback.
static efi_status EFIAPI efi_snp_hii_callback(const efi_hii_config_access_protocol*, uintptr_t, uint16_t, uint8_t,
					      void*, uintptr_t*) {
	return EFI_UNSUPPORTED;
}

// ---- install and uninstall --------------------------------------------------------------

static void efi_snp_hii_free(efi_snp_device* snpdev) {
	// The firmware must have given up the path and the package list before this runs. The null
	// pointers make a second call harmless.
	free(snpdev->hii_child_path);
	snpdev->hii_child_path = nullptr;
	free(snpdev->package_list);
	snpdev->package_list = nullptr;
}

// On failure the steps already taken are undone. hii_child_handle marks an installed form:
// efi_snp_hii_uninstall does nothing while it is null.
int efi_snp_hii_install(efi_snp_device* snpdev) {
	if (!efi_hii_db)
		return EFI_HII_ENOTSUP_DB;
	snpdev->hii = {
		.extract_config = efi_snp_hii_extract_config,
		.route_config = efi_snp_hii_route_config,
		.callback = efi_snp_hii_callback,
	};
	int rc;
	efi_status st;

	// Recorded before the form is built, so that after a failure efi_snp_hii_apply waits for the
	// store to change and does not try again each time.
	snpdev->hii_nvo = efi_snp_hii_settings(snpdev);
	snpdev->package_list = efi_snp_hii_package_list(snpdev);
	if (!snpdev->package_list)
		return EFI_HII_ENOMEM_FORM;
	snpdev->hii_child_path = efi_snp_hii_path(snpdev);
	if (!snpdev->hii_child_path) {
		rc = EFI_HII_ENOMEM_PATH;
		goto err_path;
	}

	// A null handle makes the firmware create one; the later steps add to it.
	snpdev->hii_child_handle = nullptr;
	st = bs()->install_multiple_protocol_interfaces(&snpdev->hii_child_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
							snpdev->hii_child_path, nullptr);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, EFI_HII_OBJECT, 11);
		goto err_path_install;
	}
	st = efi_hii_db->new_package_list(efi_hii_db, snpdev->package_list, snpdev->hii_child_handle,
					  &snpdev->hii_handle);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, EFI_HII_OBJECT, 12);
		goto err_new_package;
	}
	st = bs()->install_multiple_protocol_interfaces(&snpdev->hii_child_handle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
							&snpdev->hii, nullptr);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, EFI_HII_OBJECT, 13);
		goto err_config_access;
	}
	rc = efi_child_add(snpdev->handle, snpdev->hii_child_handle);
	if (rc != 0)
		goto err_child;
	return 0;

// The labels fall through and undo the steps in reverse, starting with the last one that
// succeeded.
err_child:
	bs()->uninstall_multiple_protocol_interfaces(snpdev->hii_child_handle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
						     &snpdev->hii, nullptr);
err_config_access:
	efi_hii_db->remove_package_list(efi_hii_db, snpdev->hii_handle);
err_new_package:
	bs()->uninstall_multiple_protocol_interfaces(snpdev->hii_child_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
						     snpdev->hii_child_path, nullptr);
err_path_install:
	snpdev->hii_handle = nullptr;
	snpdev->hii_child_handle = nullptr;
err_path:
	efi_snp_hii_free(snpdev);
	return rc;
}

void efi_snp_hii_uninstall(efi_snp_device* snpdev) {
	if (!snpdev->hii_child_handle)
		return;
	// Comes first, while the handle is still valid: the firmware deletes a handle once its last
	// protocol is gone, here the device path.
	efi_child_del(snpdev->handle, snpdev->hii_child_handle);
	bs()->uninstall_multiple_protocol_interfaces(snpdev->hii_child_handle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
						     &snpdev->hii, nullptr);
	efi_hii_db->remove_package_list(efi_hii_db, snpdev->hii_handle);
	bs()->uninstall_multiple_protocol_interfaces(snpdev->hii_child_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
						     snpdev->hii_child_path, nullptr);
	snpdev->hii_handle = nullptr;
	snpdev->hii_child_handle = nullptr;
	efi_snp_hii_free(snpdev);
}

// Drivers register their option store after the network device, when the form already
// stands: a device whose store came or went since gets its form built again.
static int efi_snp_hii_apply() {
	list_for_each_entry(netdev, &net_devices, net_device, list) {
		efi_snp_device* snpdev = efi_snp_find_by_netdev(netdev);
		// hii_nvo is only compared here, not followed, since the store it pointed to may be gone.
		// Null equals null, so a device that still has no store keeps its form.
		if (!snpdev || !efi_hii_db || efi_snp_hii_settings(snpdev) == snpdev->hii_nvo)
			continue;
		efi_snp_hii_uninstall(snpdev);
		// The device stays exposed without a form if this fails.
		efi_snp_hii_install(snpdev);
	}
	return 0;
}

SETTINGS_APPLICATOR(SETTINGS_APPLICATOR_ORDER_HII_FORMS) efi_snp_hii_applicator = {.apply = efi_snp_hii_apply};

} // namespace tarn
