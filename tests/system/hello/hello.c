// Harness self-test image: prints a line, echoes one typed line, then powers
// the machine off; the line "fault" makes it fault instead, so that the firmware
// prints its exception dump. It proves the system-test harness without Tarn's build.
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef u64 status_t;
typedef void *handle_t;

#define EFIAPI __attribute__((ms_abi))

struct table_header {
	u64 signature;
	u32 revision;
	u32 header_size;
	u32 crc32;
	u32 reserved;
};

struct input_key {
	u16 scan_code;
	u16 unicode_char;
};

struct text_input {
	status_t(EFIAPI *reset)(struct text_input *self, unsigned char extended);
	status_t(EFIAPI *read_key_stroke)(struct text_input *self, struct input_key *key);
	void *wait_for_key;
};

struct text_output {
	status_t(EFIAPI *reset)(struct text_output *self, unsigned char extended);
	status_t(EFIAPI *output_string)(struct text_output *self, const u16 *text);
};

struct boot_services {
	struct table_header hdr;
	void *raise_tpl, *restore_tpl, *allocate_pages, *free_pages, *get_memory_map,
	    *allocate_pool, *free_pool, *create_event, *set_timer;
	status_t(EFIAPI *wait_for_event)(u64 count, void **events, u64 *index);
};

struct runtime_services {
	struct table_header hdr;
	void *get_time, *set_time, *get_wakeup_time, *set_wakeup_time, *set_virtual_address_map,
	    *convert_pointer, *get_variable, *get_next_variable_name, *set_variable,
	    *get_next_high_monotonic_count;
	void(EFIAPI *reset_system)(u32 type, status_t status, u64 size, void *data);
};

struct system_table {
	struct table_header hdr;
	u16 *firmware_vendor;
	u32 firmware_revision;
	handle_t console_in_handle;
	struct text_input *con_in;
	handle_t console_out_handle;
	struct text_output *con_out;
	handle_t standard_error_handle;
	struct text_output *std_err;
	struct runtime_services *runtime;
	struct boot_services *boot;
};

_Static_assert(__builtin_offsetof(struct system_table, con_out) == 64, "system table layout");
_Static_assert(__builtin_offsetof(struct system_table, boot) == 96, "system table layout");
_Static_assert(__builtin_offsetof(struct boot_services, wait_for_event) == 96, "boot services layout");
_Static_assert(__builtin_offsetof(struct runtime_services, reset_system) == 104, "runtime layout");

#define RESET_SHUTDOWN 2

static void print(struct system_table *st, const u16 *text)
{
	st->con_out->output_string(st->con_out, text);
}

status_t EFIAPI efi_main(handle_t image, struct system_table *st)
{
	(void)image;
	print(st, u"\r\nTarn harness self-test image\r\ntype a line: ");

	u16 line[64];
	u64 len = 0;
	// Bounded: at most the buffer, and each wait ends with a key.
	while (len + 1 < sizeof(line) / sizeof(line[0])) {
		u64 index;
		struct input_key key;
		st->boot->wait_for_event(1, &st->con_in->wait_for_key, &index);
		if (st->con_in->read_key_stroke(st->con_in, &key) != 0)
			continue;
		if (key.unicode_char == '\r' || key.unicode_char == '\n')
			break;
		if (key.unicode_char)
			line[len++] = key.unicode_char;
	}
	line[len] = 0;
	if (len == 5 && line[0] == 'f' && line[1] == 'a' && line[2] == 'u' && line[3] == 'l' && line[4] == 't') {
		// A non-canonical address: a general-protection fault.
		*(volatile u64 *)0x8000000000000000ULL = 0;
	}
	print(st, u"\r\ngot: [");
	print(st, line);
	print(st, u"]\r\npowering off\r\n");
	st->runtime->reset_system(RESET_SHUTDOWN, 0, 0, 0);
	return 0;
}
