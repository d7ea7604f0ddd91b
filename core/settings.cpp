// The settings tree: registration, priorities, fetch through the tree, store with the
// applicators, and the generic block that keeps its own values.
#include "core/settings.h"
#include "core/malloc.h"
#include "libc/string.h"

namespace tarn {

TARN_TABLE_DEFINE(settings_applicators);

// ---- generic blocks -------------------------------------------------------------------

namespace {

// One stored value: the setting it was stored under, with its name copied after the
// value bytes.
struct generic_setting {
	list_head list;
	tarn::setting setting;
	size_t name_len;
	size_t len;
	uint8_t data[];
};

generic_setting* find_generic_setting(generic_settings* generics, const setting* s) {
	list_for_each_entry(g, &generics->list, generic_setting, list) {
		if (setting_compare(&g->setting, s) == 0)
			return g;
	}
	return nullptr;
}

} // namespace

const settings_operations generic_settings_operations = {
	nullptr, nullptr, generic_settings_store, generic_settings_fetch, generic_settings_clear,
};

void generic_settings_init(generic_settings* generics, refcount* refcnt) {
	settings_init(&generics->settings, &generic_settings_operations, refcnt, nullptr);
	INIT_LIST_HEAD(&generics->list);
}

int generic_settings_store(settings* block, const setting* s, const void* data, size_t len) {
	generic_settings* generics = container_of(block, generic_settings, settings);
	generic_setting* old = find_generic_setting(generics, s);
	generic_setting* fresh = nullptr;

	if (len) {
		size_t name_len = s->name ? strlen(s->name) + 1 : 0;
		fresh = static_cast<generic_setting*>(zalloc(sizeof(*fresh) + len + name_len));
		if (!fresh)
			return SETTINGS_ENOMEM;
		fresh->setting = *s;
		fresh->len = len;
		fresh->name_len = name_len;
		memcpy(fresh->data, data, len);
		if (name_len) {
			char* name = reinterpret_cast<char*>(fresh->data + len);
			memcpy(name, s->name, name_len);
			fresh->setting.name = name;
		}
	}
	if (old) {
		list_del(&old->list);
		free(old);
	}
	if (fresh)
		list_add(&fresh->list, &generics->list);
	return 0;
}

int generic_settings_fetch(settings* block, setting* s, void* data, size_t len) {
	generic_settings* generics = container_of(block, generic_settings, settings);
	generic_setting* g = find_generic_setting(generics, s);
	if (!g)
		return SETTINGS_ENOENT;
	memcpy(data, g->data, len < g->len ? len : g->len);
	if (!s->type)
		s->type = g->setting.type;
	return static_cast<int>(g->len);
}

void generic_settings_clear(settings* block) {
	generic_settings* generics = container_of(block, generic_settings, settings);
	list_for_each_entry_safe(g, &generics->list, generic_setting, list) {
		list_del(&g->list);
		free(g);
	}
}

// ---- the tree -------------------------------------------------------------------------

static generic_settings root_generic = {
	{nullptr, "", nullptr, LIST_HEAD_INIT(root_generic.settings.siblings),
	 LIST_HEAD_INIT(root_generic.settings.children), &generic_settings_operations, nullptr, 0},
	LIST_HEAD_INIT(root_generic.list),
};

settings* settings_root() { return &root_generic.settings; }

settings* settings_target(settings* block) {
	if (!block)
		block = settings_root();
	if (block->op->redirect)
		block = block->op->redirect(block);
	return block;
}

int settings_apply_all() {
	for (auto& applicator : TARN_TABLE(settings_applicators)) {
		int rc = applicator.apply();
		if (rc != 0)
			return rc;
	}
	return 0;
}

static settings* find_child_by_name(settings* parent, const char* name) {
	list_for_each_entry(child, &parent->children, settings, siblings) {
		if (strcmp(child->name, name) == 0)
			return child;
	}
	return nullptr;
}

int settings_register(settings* block, settings* parent, const char* name) {
	parent = settings_target(parent);
	block->name = name;
	// A namesake at this level is replaced.
	if (settings* old = find_child_by_name(parent, name))
		settings_unregister(old);
	ref_get(block->refcnt);
	ref_get(parent->refcnt);
	block->parent = parent;
	list_add_tail(&block->siblings, &parent->children);
	settings_reprioritise(block);
	settings_apply_all();
	return 0;
}

void settings_unregister(settings* block) {
	while (!list_empty(&block->children))
		settings_unregister(list_first_entry(&block->children, settings, siblings));
	settings* parent = block->parent;
	if (!parent)
		return;
	ref_put(parent->refcnt);
	block->parent = nullptr;
	list_del_init(&block->siblings);
	ref_put(block->refcnt);
	settings_apply_all();
}

settings* settings_find_child(settings* parent, const char* name) {
	parent = settings_target(parent);
	if (!name[0])
		return parent;
	settings* child = find_child_by_name(parent, name);
	return child ? settings_target(child) : nullptr;
}

namespace {

// A block created on demand by name; one allocation, freed with its values by the last
// reference.
struct autovivified_settings {
	refcount refcnt;
	generic_settings generic;
	char name[];
};

void autovivified_settings_free(refcount* refcnt) {
	auto* autovivified = container_of(refcnt, autovivified_settings, refcnt);
	generic_settings_clear(&autovivified->generic.settings);
	free(autovivified);
}

} // namespace

settings* settings_autovivify_child(settings* parent, const char* name) {
	if (settings* found = settings_find_child(parent, name))
		return found;
	size_t name_len = strlen(name) + 1;
	auto* fresh = static_cast<autovivified_settings*>(zalloc(sizeof(autovivified_settings) + name_len));
	if (!fresh)
		return nullptr;
	ref_init(&fresh->refcnt, autovivified_settings_free);
	generic_settings_init(&fresh->generic, &fresh->refcnt);
	memcpy(fresh->name, name, name_len);
	settings* block = &fresh->generic.settings;
	settings_register(block, parent, fresh->name);
	// The tree's reference keeps the block.
	ref_put(&fresh->refcnt);
	return block;
}

settings* settings_walk_dotted_name(const char* text, settings* (*lookup)(settings* parent, const char* name)) {
	char* copy = strdup(text);
	if (!copy)
		return nullptr;
	settings* block = settings_root();
	if (copy[0]) {
		char* component = copy;
		while (block) {
			char* dot = strchr(component, '.');
			if (dot)
				*dot = '\0';
			block = lookup(block, component);
			if (!dot)
				break;
			component = dot + 1;
		}
	}
	free(copy);
	return block;
}

settings* settings_find(const char* text) { return settings_walk_dotted_name(text, settings_find_child); }

const char* settings_full_name(settings* block) {
	static char buf[16];
	// Fills from the top-level block down: collect the chain first.
	settings* chain[32];
	unsigned depth = 0;
	for (settings* b = settings_target(block); b && b->parent && depth < TARN_ARRAY_SIZE(chain); b = b->parent)
		chain[depth++] = b;
	size_t pos = 0;
	buf[0] = '\0';
	while (depth--) {
		for (const char* p = chain[depth]->name; *p && pos < sizeof(buf) - 1; p++)
			buf[pos++] = *p;
		if (depth && pos < sizeof(buf) - 1)
			buf[pos++] = '.';
	}
	buf[pos] = '\0';
	return buf;
}

void settings_reprioritise(settings* block) {
	for (settings* parent = block->parent; parent; block = parent, parent = block->parent) {
		int64_t priority = settings_fetch_int_or_zero(block, &priority_setting);
		list_del(&block->siblings);
		list_head* before = &parent->children;
		list_for_each_entry(sibling, &parent->children, settings, siblings) {
			if (settings_fetch_int_or_zero(sibling, &priority_setting) < priority) {
				before = &sibling->siblings;
				break;
			}
		}
		list_insert_before(&block->siblings, before);
	}
}

// ---- settings -------------------------------------------------------------------------

// For a block already passed through settings_target.
static int applies_to_target(settings* block, const setting* s) {
	return block->op->applies ? block->op->applies(block, s) : 1;
}

int setting_applies(settings* block, const setting* s) { return applies_to_target(settings_target(block), s); }

int setting_compare(const setting* a, const setting* b) {
	if (a->tag && a->tag == b->tag && a->scope == b->scope)
		return 0;
	if (a->name && b->name && a->name[0])
		return strcmp(a->name, b->name);
	return 1;
}

bool setting_is_secret(const setting* s) {
	return setting_compare(s, &password_setting) == 0 || setting_compare(s, &reverse_password_setting) == 0;
}

const setting* setting_find_by_name(const char* name) {
	for (auto& s : TARN_TABLE(predefined_settings)) {
		if (strcmp(s.name, name) == 0)
			return &s;
	}
	return nullptr;
}

void settings_clear(settings* block) {
	block = settings_target(block);
	if (block->op->clear)
		block->op->clear(block);
}

// ---- fetching -------------------------------------------------------------------------

int settings_fetch(settings* block, const setting* s, settings** origin, setting* fetched, void* data, size_t len) {
	if (len)
		memset(data, 0, len);
	if (origin)
		*origin = nullptr;
	if (fetched)
		*fetched = *s;

	block = settings_target(block);
	if (!block->op->fetch)
		return SETTINGS_ENOTSUP;

	// Ask for the setting itself, or for the predefined one it names that applies here.
	const setting* chosen = nullptr;
	if (applies_to_target(block, s)) {
		chosen = s;
	} else {
		for (auto& predefined : TARN_TABLE(predefined_settings)) {
			if (setting_compare(s, &predefined) == 0 && applies_to_target(block, &predefined)) {
				chosen = &predefined;
				break;
			}
		}
	}
	if (chosen) {
		setting copy = *chosen;
		int rc = block->op->fetch(block, &copy, data, len);
		if (rc >= 0) {
			if (!copy.type)
				copy.type = &setting_type_string;
			if (origin)
				*origin = block;
			if (fetched)
				*fetched = copy;
			return rc;
		}
	}

	list_for_each_entry(child, &block->children, settings, siblings) {
		int rc = settings_fetch(child, s, origin, fetched, data, len);
		if (rc >= 0)
			return rc;
	}
	return SETTINGS_ENOENT;
}

int settings_fetch_raw(settings* block, const setting* s, void* data, size_t len) {
	return settings_fetch(block, s, nullptr, nullptr, data, len);
}

int settings_fetch_string(settings* block, const setting* s, char* data, size_t len) {
	if (len)
		memset(data, 0, len);
	return settings_fetch_raw(block, s, data, len ? len - 1 : 0);
}

// Fetches into a new buffer of the value's length plus `extra` zeroed bytes.
static int fetch_alloc(settings* block, const setting* s, settings** origin, setting* fetched, void** data,
		       void* (*alloc)(size_t len), size_t extra) {
	settings* from;
	setting found;
	*data = nullptr;
	int len = settings_fetch(block, s, &from, &found, nullptr, 0);
	if (len < 0)
		return len;
	void* buf = alloc(static_cast<size_t>(len) + extra);
	if (!buf)
		return SETTINGS_ENOMEM;
	if (extra)
		memset(buf, 0, static_cast<size_t>(len) + extra);
	settings_fetch(from, &found, nullptr, nullptr, buf, static_cast<size_t>(len));
	*data = buf;
	if (origin)
		*origin = from;
	if (fetched)
		*fetched = found;
	return len;
}

int settings_fetch_alloc(settings* block, const setting* s, settings** origin, setting* fetched, void** data,
			 void* (*alloc)(size_t len)) {
	return fetch_alloc(block, s, origin, fetched, data, alloc, 0);
}

int settings_fetch_copy(settings* block, const setting* s, settings** origin, setting* fetched, void** data) {
	return fetch_alloc(block, s, origin, fetched, data, malloc, 0);
}

int settings_fetch_raw_copy(settings* block, const setting* s, void** data) {
	return fetch_alloc(block, s, nullptr, nullptr, data, malloc, 0);
}

int settings_fetch_string_copy(settings* block, const setting* s, char** data) {
	void* raw;
	int rc = fetch_alloc(block, s, nullptr, nullptr, &raw, malloc, 1);
	*data = static_cast<char*>(raw);
	return rc;
}

int settings_fetch_numeric(settings* block, const setting* s, int64_t* value, int is_signed) {
	uint8_t raw[8];
	*value = 0;
	int len = settings_fetch_raw(block, s, raw, sizeof(raw));
	if (len < 0)
		return len;
	if (static_cast<size_t>(len) > sizeof(raw))
		return SETTINGS_ERANGE;
	int64_t v;
	int rc = numeric_raw_to_value(is_signed, raw, static_cast<size_t>(len), &v);
	if (rc < 0)
		return rc;
	*value = v;
	return len;
}

int settings_fetch_int(settings* block, const setting* s, int64_t* value) {
	return settings_fetch_numeric(block, s, value, 1);
}

int settings_fetch_uint(settings* block, const setting* s, uint64_t* value) {
	int64_t v;
	int rc = settings_fetch_numeric(block, s, &v, 0);
	*value = static_cast<uint64_t>(v);
	return rc;
}

int64_t settings_fetch_int_or_zero(settings* block, const setting* s) {
	int64_t value;
	return settings_fetch_int(block, s, &value) < 0 ? 0 : value;
}

uint64_t settings_fetch_uint_or_zero(settings* block, const setting* s) {
	uint64_t value;
	return settings_fetch_uint(block, s, &value) < 0 ? 0 : value;
}

int settings_fetch_uuid(settings* block, const setting* s, uint8_t uuid[16]) {
	int len = settings_fetch_raw(block, s, uuid, 16);
	if (len < 0)
		return len;
	if (len != 16)
		return SETTINGS_ERANGE;
	return len;
}

int settings_fetch_formatted(settings* block, const setting* s, settings** origin, setting* fetched, char* buf,
			     size_t len) {
	setting found;
	void* raw;
	if (len)
		memset(buf, 0, len);
	int raw_len = settings_fetch_copy(block, s, origin, &found, &raw);
	if (raw_len < 0)
		return raw_len;
	int rc = setting_type_format(found.type, raw, static_cast<size_t>(raw_len), buf, len);
	free(raw);
	if (fetched)
		*fetched = found;
	return rc;
}

int settings_fetch_formatted_copy(settings* block, const setting* s, settings** origin, setting* fetched, char** text) {
	settings* from;
	setting found;
	*text = nullptr;
	int len = settings_fetch_formatted(block, s, &from, &found, nullptr, 0);
	if (len < 0)
		return len;
	char* buf = static_cast<char*>(zalloc(static_cast<size_t>(len) + 1));
	if (!buf)
		return SETTINGS_ENOMEM;
	int check = settings_fetch_formatted(from, &found, nullptr, nullptr, buf, static_cast<size_t>(len) + 1);
	if (check < 0) {
		free(buf);
		return check;
	}
	if (origin)
		*origin = from;
	if (fetched)
		*fetched = found;
	*text = buf;
	return len;
}

int settings_fetch_number(settings* block, const setting* s, settings** origin, setting* fetched, int64_t* value) {
	setting found;
	void* raw;
	int raw_len = settings_fetch_copy(block, s, origin, &found, &raw);
	if (raw_len < 0)
		return raw_len;
	int rc = setting_type_numerate(found.type, raw, static_cast<size_t>(raw_len), value);
	free(raw);
	if (fetched)
		*fetched = found;
	return rc;
}

// ---- storing --------------------------------------------------------------------------

int settings_store(settings* block, const setting* s, const void* data, size_t len) {
	block = settings_target(block);
	if (!applies_to_target(block, s))
		return SETTINGS_ENOTTY;
	if (!block->op->store)
		return SETTINGS_ENOTSUP;
	int rc = block->op->store(block, s, data, len);
	if (rc != 0)
		return rc;
	if (setting_compare(s, &priority_setting) == 0)
		settings_reprioritise(block);
	for (settings* b = block; b; b = b->parent) {
		if (b == settings_root())
			return settings_apply_all();
	}
	return 0;
}

// Stores what `convert` makes: called once to measure, then to fill a buffer that long.
template <typename Convert> static int store_converted(settings* block, const setting* s, Convert convert) {
	int len = convert(nullptr, 0);
	if (len < 0)
		return len;
	void* raw = malloc(static_cast<size_t>(len));
	if (!raw)
		return SETTINGS_ENOMEM;
	int rc = convert(raw, static_cast<size_t>(len));
	if (rc >= 0)
		rc = settings_store(block, s, raw, static_cast<size_t>(len));
	free(raw);
	return rc;
}

int settings_store_formatted(settings* block, const setting* s, const char* text) {
	if (!text || !text[0])
		return delete_setting(block, s);
	return store_converted(block, s,
			       [&](void* buf, size_t len) { return setting_type_parse(s->type, text, buf, len); });
}

int settings_store_number(settings* block, const setting* s, int64_t value) {
	return store_converted(
		block, s, [&](void* buf, size_t len) { return setting_type_denumerate(s->type, value, buf, len); });
}

} // namespace tarn
