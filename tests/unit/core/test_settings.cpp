/*
 * Tests the settings tree: how blocks are registered, ordered by priority, searched, redirected
 * and removed, and how values are stored, converted and fetched. Most tests put `block` objects on
 * the stack, register them under the root, for which a null pointer stands, and then query the
 * root or a single block. A test applicator counts its runs and can be told to fail, through two
 * variables shared by all tests here. The fixture resets them before each test and afterwards
 * expects a root without children, so each test must take out what it registered, by hand or
 * through the block's destructor.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/settings.h"
#include "core/malloc.h"
#include "libc/string.h"
#include "net/ipv4_addr.h"

using namespace tarn;

namespace {

// Counts applicator runs; fails with `applicator_result` while it is nonzero.
int applicator_runs;
int applicator_result;
int count_applications() {
	applicator_runs++;
	return applicator_result;
}
// This record is in the applicator table for the whole test program, so its counter also moves for
// changes made by other tests; the fixture's reset makes counts start at 0.
SETTINGS_APPLICATOR("99") test_applicator = {count_applications};

// With tag 0 this one is matched by name alone.
const setting test_setting = {"testval", "Test value", &setting_type_string, 0, nullptr};
// With an empty name this one can be matched only by tag and scope.
const setting tagged_setting = {"", "", &setting_type_string, 0xaf77, nullptr};

// A generic block on the host heap, unregistered and freed when the test ends.
struct block {
	generic_settings g;
	block() { generic_settings_init(&g, nullptr); }
	// Leaves the tree before the values are cleared, so no search can reach a half-cleared block.
	// It also runs for blocks that were never registered or are already out of the tree, which
	// settings_unregister has to accept.
	~block() {
		settings_unregister(&g.settings);
		generic_settings_clear(&g.settings);
	}
	// Lets a block be passed as &b wherever a settings pointer is wanted; the address of the block
	// itself would need std::addressof.
	settings* operator&() { return &g.settings; }
};

// An error comes back as its number in angle brackets, so a failed comparison shows it. Values
// longer than 63 characters would be cut to the buffer.
std::string fetch_text(settings* where, const setting* s) {
	char buf[64];
	int len = settings_fetch_string(where, s, buf, sizeof(buf));
	return len < 0 ? "<" + std::to_string(len) + ">" : std::string(buf);
}

// The value is stored without its terminator. ASSERT_EQ returns only from this helper, so the
// calling test goes on after a failure.
void store_text(settings* where, const setting* s, const char* text) {
	ASSERT_EQ(settings_store(where, s, text, tarn::strlen(text)), 0);
}

// A single byte is a complete raw number, so byte order does not matter here.
void store_priority(settings* where, int8_t priority) {
	ASSERT_EQ(settings_store(where, &priority_setting, &priority, 1), 0);
}

struct Settings : testing::Test {
	void SetUp() override {
		applicator_runs = 0;
		applicator_result = 0;
	}
	void TearDown() override {
		// Removes a value that a test may have stored in the root itself; deleting one that is not
		// there also succeeds.
		delete_setting(nullptr, &test_setting);
		// The test body has returned by now and its stack blocks have unregistered themselves, so
		// any child still here was left behind.
		EXPECT_TRUE(list_empty(&settings_root()->children));
		EXPECT_EQ(heap_check(), 0);
	}
};

} // namespace

TEST_F(Settings, HigherPriorityWinsWhateverTheRegistrationOrder) {
	for (bool high_first : {true, false}) {
		// Declared inside the loop, so that both blocks are gone from the tree before the second
		// round registers new ones.
		block low, high;
		// Stored before registration, so that registering alone has to put the block in its place.
		store_priority(&high, 10);
		store_text(&low, &test_setting, "low");
		store_text(&high, &test_setting, "high");
		if (high_first) {
			settings_register(&high, nullptr, "high");
			settings_register(&low, nullptr, "low");
		} else {
			settings_register(&low, nullptr, "low");
			settings_register(&high, nullptr, "high");
		}
		settings* origin;
		setting fetched;
		char buf[8];
		EXPECT_EQ(settings_fetch(nullptr, &test_setting, &origin, &fetched, buf, sizeof(buf)), 4);
		EXPECT_EQ(origin, &high);
		EXPECT_EQ(fetched.type, &setting_type_string);
	}
}

TEST_F(Settings, EqualPrioritiesKeepRegistrationOrder) {
	// Neither block has a priority, so they tie and the one registered first is searched first.
	block first, second;
	store_text(&first, &test_setting, "first");
	store_text(&second, &test_setting, "second");
	settings_register(&first, nullptr, "a");
	settings_register(&second, nullptr, "b");
	EXPECT_EQ(fetch_text(nullptr, &test_setting), "first");
}

TEST_F(Settings, StoringPriorityMovesTheBlockAndItsAncestors) {
	block a, b, child;
	settings_register(&a, nullptr, "a");
	settings_register(&b, nullptr, "b");
	settings_register(&child, &b, "child");
	store_text(&a, &test_setting, "from-a");
	store_text(&child, &test_setting, "from-child");
	EXPECT_EQ(fetch_text(nullptr, &test_setting), "from-a");
	// The child's priority is found when "priority" is fetched at its parent, so the
	// parent moves ahead of its sibling too.
	store_priority(&child, 5);
	// The sibling list itself is reordered, from a, b to b, a, when the priority is stored;
	// fetches then just walk it.
	EXPECT_EQ(list_first_entry(&settings_root()->children, settings, siblings), &b);
	EXPECT_EQ(fetch_text(nullptr, &test_setting), "from-child");
}

TEST_F(Settings, BlockOwnValueWinsOverChildrenAndChildrenAreSearchedDepthFirst) {
	block parent, child, grandchild, uncle;
	settings_register(&parent, nullptr, "p");
	settings_register(&child, &parent, "c");
	settings_register(&grandchild, &child, "g");
	settings_register(&uncle, nullptr, "u");
	store_text(&uncle, &test_setting, "uncle");
	store_text(&grandchild, &test_setting, "grandchild");
	// The parent has no value yet, so the search goes p, c, g and finds one there before it gets
	// to u, which was registered later.
	EXPECT_EQ(fetch_text(nullptr, &test_setting), "grandchild");
	store_text(&parent, &test_setting, "parent");
	EXPECT_EQ(fetch_text(nullptr, &test_setting), "parent");
	// A search goes down from its starting block and never up, so the parent's value does not
	// count here.
	EXPECT_EQ(fetch_text(&child, &test_setting), "grandchild");
	EXPECT_EQ(fetch_text(&uncle, &test_setting), "uncle");
}

namespace {
// The redirect function is handed only the block, so the target has to come from a variable, which
// must be set before the redirecting block is used.
settings* redirect_target;
settings* redirect_to_target(settings*) { return redirect_target; }
const settings_operations redirecting_operations = {redirect_to_target, nullptr, nullptr, generic_settings_fetch,
						    nullptr};
// Can store but has no fetch function.
const settings_operations fetchless_operations = {nullptr, nullptr, generic_settings_store, nullptr, nullptr};
} // namespace

TEST_F(Settings, RedirectAnswersForTheBlockAndFetchlessBlocksHideTheirChildren) {
	block target;
	redirect_target = &target;
	store_text(&target, &test_setting, "target");
	// A bare settings object has no destructor to take it out of the tree, so it is unregistered
	// by hand at the end of the test.
	settings redirector;
	settings_init(&redirector, &redirecting_operations, nullptr, nullptr);
	settings_register(&redirector, nullptr, "redir");
	// Registering under the redirecting block lands under its target.
	block child;
	settings_register(&child, &redirector, "child");
	EXPECT_EQ(child.g.settings.parent, &target);
	EXPECT_EQ(fetch_text(&redirector, &test_setting), "target");
	// Finding a block by name follows the redirect too and returns the target, not the block that
	// carries the name.
	EXPECT_EQ(settings_find_child(nullptr, "redir"), &target);
	settings_unregister(&child.g.settings);

	settings fetchless;
	settings_init(&fetchless, &fetchless_operations, nullptr, nullptr);
	settings_register(&fetchless, nullptr, "nofetch");
	block hidden;
	store_text(&hidden, &test_setting, "hidden");
	settings_register(&hidden, &fetchless, "hidden");
	// The child does hold the value, but without a fetch function the search stops at the parent
	// with an error instead of going on to its children.
	EXPECT_EQ(settings_fetch_raw(&fetchless, &test_setting, nullptr, 0), SETTINGS_ENOTSUP);
	// Takes `hidden` out along with it, before the bare objects go out of scope.
	settings_unregister(&fetchless);
	settings_unregister(&redirector);
}

TEST_F(Settings, RegisteringANamesakeReplacesItAndApplicatorsRun) {
	block old_block, new_block;
	settings_register(&old_block, nullptr, "same");
	EXPECT_EQ(applicator_runs, 1);
	settings_register(&new_block, nullptr, "same");
	EXPECT_EQ(old_block.g.settings.parent, nullptr);
	EXPECT_EQ(settings_find_child(nullptr, "same"), &new_block);
	// One run for the first registration and two more for the replacement:
	EXPECT_EQ(applicator_runs, 3); // the old one's removal and the new one's registration
	settings_unregister(&new_block);
	EXPECT_EQ(applicator_runs, 4);
}

TEST_F(Settings, UnregisterTakesDescendantsAlong) {
	block parent, child, grandchild;
	settings_register(&parent, nullptr, "p");
	settings_register(&child, &parent, "c");
	settings_register(&grandchild, &child, "g");
	// One call cuts each link of the chain, so the grandchild does not stay joined to the child.
	// The blocks themselves live on the stack and remain usable.
	settings_unregister(&parent);
	EXPECT_EQ(child.g.settings.parent, nullptr);
	EXPECT_EQ(grandchild.g.settings.parent, nullptr);
	EXPECT_TRUE(list_empty(&parent.g.settings.children));
}

TEST_F(Settings, StoreRunsApplicatorsOnlyInsideTheTreeAndReturnsTheirFailure) {
	block outside;
	store_text(&outside, &test_setting, "x");
	EXPECT_EQ(applicator_runs, 0);

	settings_register(&outside, nullptr, "inside");
	// The registration just above ran the applicators too, so the count starts again.
	applicator_runs = 0;
	applicator_result = -0x1234;
	EXPECT_EQ(settings_store(&outside, &test_setting, "y", 1), -0x1234);
	EXPECT_EQ(applicator_runs, 1);
	// Lets the applicators succeed again for the unregistration at the end of the test.
	applicator_result = 0;
	// The value was stored before the applicators ran.
	EXPECT_EQ(fetch_text(&outside, &test_setting), "y");
}

namespace {
// Returning 0 says that the setting does not apply to the block. The store is then refused with
// SETTINGS_ENOTTY although a store function is present; a block without that function gives
// SETTINGS_ENOTSUP.
int refuse_all(settings*, const setting*) { return 0; }
const settings_operations refusing_operations = {nullptr, refuse_all, generic_settings_store, generic_settings_fetch,
						 nullptr};
} // namespace

TEST_F(Settings, StoreErrors) {
	generic_settings refusing;
	generic_settings_init(&refusing, nullptr);
	// Replaced after init, so the rest of the block is set up as usual.
	refusing.settings.op = &refusing_operations;
	EXPECT_EQ(settings_store(&refusing.settings, &test_setting, "x", 1), SETTINGS_ENOTTY);
	static const settings_operations no_store = {nullptr, nullptr, nullptr, generic_settings_fetch, nullptr};
	settings storeless;
	settings_init(&storeless, &no_store, nullptr, nullptr);
	EXPECT_EQ(settings_store(&storeless, &test_setting, "x", 1), SETTINGS_ENOTSUP);
}

TEST_F(Settings, GenericStoreReplacesDeletesAndMatchesByNameOrTag) {
	block b;
	store_text(&b, &test_setting, "one");
	// A second store under the same key replaces the value, here with a longer one.
	store_text(&b, &test_setting, "three");
	EXPECT_EQ(fetch_text(&b, &test_setting), "three");
	// An untyped fetch by name finds the value and learns the stored type.
	setting untyped = {"testval", nullptr, nullptr, 0, nullptr};
	setting fetched;
	// With no buffer the fetch only measures: "three" has 5 characters.
	EXPECT_EQ(settings_fetch(&b, &untyped, nullptr, &fetched, nullptr, 0), 5);
	EXPECT_EQ(fetched.type, &setting_type_string);
	EXPECT_EQ(delete_setting(&b, &test_setting), 0);
	EXPECT_EQ(settings_fetch_raw(&b, &test_setting, nullptr, 0), SETTINGS_ENOENT);
	// Deleting a value that is already gone is not an error.
	EXPECT_EQ(delete_setting(&b, &test_setting), 0);

	// By tag and scope, with no name at all; another scope is another setting.
	store_text(&b, &tagged_setting, "tagged");
	EXPECT_EQ(fetch_text(&b, &tagged_setting), "tagged");
	setting other_scope = tagged_setting;
	other_scope.scope = &builtin_scope;
	EXPECT_EQ(settings_fetch_raw(&b, &other_scope, nullptr, 0), SETTINGS_ENOENT);
}

TEST_F(Settings, FetchVariants) {
	block b;
	store_text(&b, &test_setting, "0123456789");
	char small[4];
	// The filler makes a missing terminator visible. Four bytes hold "012" and the terminator,
	// while the full length 10 is still returned.
	tarn::memset(small, 'x', sizeof(small));
	EXPECT_EQ(settings_fetch_string(&b, &test_setting, small, sizeof(small)), 10);
	EXPECT_STREQ(small, "012");

	char* copy;
	// The copy belongs to the caller and has to go back through tarn::free.
	EXPECT_EQ(settings_fetch_string_copy(&b, &test_setting, &copy), 10);
	EXPECT_STREQ(copy, "0123456789");
	tarn::free(copy);

	const setting number = {"num", nullptr, &setting_type_int8, 0, nullptr};
	// The first byte is 0, so the number itself would fit in 64 bits; the integer fetch refuses
	// the nine bytes for their length alone.
	const uint8_t nine[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
	ASSERT_EQ(settings_store(&b, &number, nine, sizeof(nine)), 0);
	// Starting from 99 shows that a failed fetch sets the result to 0.
	int64_t value = 99;
	EXPECT_EQ(settings_fetch_int(&b, &number, &value), SETTINGS_ERANGE);
	EXPECT_EQ(value, 0);
	// The same two bytes are -2 when read as signed and 0xfffe when read as unsigned, and the
	// stored length counts, not the width of int8.
	const uint8_t minus_two[2] = {0xff, 0xfe};
	ASSERT_EQ(settings_store(&b, &number, minus_two, sizeof(minus_two)), 0);
	EXPECT_EQ(settings_fetch_int_or_zero(&b, &number), -2);
	EXPECT_EQ(settings_fetch_uint_or_zero(&b, &number), 0xfffeu);
	EXPECT_EQ(settings_fetch_number(&b, &number, nullptr, nullptr, &value), 0);
	EXPECT_EQ(value, -2);

	// Five bytes where an address has four, and too few for the 16 of a uuid: either mismatch is a
	// range error. The length is given explicitly because the literal contains zero bytes.
	ASSERT_EQ(settings_store(&b, &ip_setting, "\x0a\0\0\x01\x0a", 5), 0);
	in_addr addr;
	EXPECT_EQ(settings_fetch_ipv4(&b, &ip_setting, &addr), SETTINGS_ERANGE);
	uint8_t uuid[16];
	EXPECT_EQ(settings_fetch_uuid(&b, &ip_setting, uuid), SETTINGS_ERANGE);

	char* text;
	ASSERT_EQ(settings_store(&b, &ip_setting, "\x0a\0\0\x01", 4), 0);
	EXPECT_EQ(settings_fetch_formatted_copy(&b, &ip_setting, nullptr, nullptr, &text), 8);
	EXPECT_STREQ(text, "10.0.0.1");
	tarn::free(text);
	EXPECT_EQ(settings_fetch_number(&b, &ip_setting, nullptr, nullptr, &value), SETTINGS_ENOTSUP);
}

TEST_F(Settings, StoreFormattedAndNumber) {
	block b;
	EXPECT_EQ(settings_store_formatted(&b, &mtu_setting, "1500"), 0);
	EXPECT_EQ(settings_fetch_int_or_zero(&b, &mtu_setting), 1500);
	// Too large for the type's width: refused, the old value stays.
	EXPECT_EQ(settings_store_formatted(&b, &mtu_setting, "70000"), SETTINGS_ERANGE);
	EXPECT_EQ(settings_store_number(&b, &mtu_setting, 70000), SETTINGS_ERANGE);
	EXPECT_EQ(settings_fetch_int_or_zero(&b, &mtu_setting), 1500);
	EXPECT_EQ(settings_store_number(&b, &mtu_setting, -2), 0);
	EXPECT_EQ(settings_fetch_int_or_zero(&b, &mtu_setting), -2);
	EXPECT_EQ(settings_store_formatted(&b, &mtu_setting, "12abc"), SETTINGS_EINVAL);
	// Empty text deletes the setting. It does not go to the number parser, which would reject it
	// as it does "12abc".
	EXPECT_EQ(settings_store_formatted(&b, &mtu_setting, ""), 0);
	EXPECT_EQ(settings_fetch_raw(&b, &mtu_setting, nullptr, 0), SETTINGS_ENOENT);
}

TEST_F(Settings, NamesLookupsAndAutovivification) {
	settings* made = settings_autovivify_child(nullptr, "auto");
	ASSERT_NE(made, nullptr);
	EXPECT_EQ(settings_autovivify_child(nullptr, "auto"), made);
	// The walk calls the given function for each part of the dotted name, so this creates the
	// missing levels below "auto".
	settings* deep = settings_walk_dotted_name("auto.abcdefgh.ijklmnop", settings_autovivify_child);
	ASSERT_NE(deep, nullptr);
	// The full name is cut to 15 characters and a terminator. It is meant for display; the lookup
	// below compares part by part and still finds the block by its long name.
	EXPECT_STREQ(settings_full_name(deep), "auto.abcdefgh.i");
	EXPECT_STREQ(settings_full_name(nullptr), "");
	EXPECT_EQ(settings_find("auto.abcdefgh.ijklmnop"), deep);
	EXPECT_EQ(settings_find("auto.nothere"), nullptr);
	EXPECT_EQ(settings_find(""), settings_root());
	EXPECT_EQ(settings_find_child(made, ""), made);
	store_text(deep, &test_setting, "deep");
	EXPECT_EQ(fetch_text(nullptr, &test_setting), "deep");
	// The autovivified blocks go with their values when unregistered.
	settings_unregister(made);
	EXPECT_EQ(settings_find("auto"), nullptr);
}

TEST_F(Settings, CompareByTagThenName) {
	setting a = {"a", nullptr, nullptr, 67, nullptr};
	setting b = {"b", nullptr, nullptr, 67, nullptr};
	// Equal tags in the same scope are enough, though the names differ.
	EXPECT_EQ(setting_compare(&a, &b), 0);
	b.scope = &builtin_scope;
	// Once the scopes differ the tags no longer match, and the names "a" and "b" do not either;
	// giving both one name makes them equal again.
	EXPECT_NE(setting_compare(&a, &b), 0);
	b.name = "a";
	EXPECT_EQ(setting_compare(&a, &b), 0);
	setting unnamed = {"", nullptr, nullptr, 0, nullptr};
	// Without a tag or a name there is nothing to match by, so such a setting does not even equal
	// itself.
	EXPECT_NE(setting_compare(&unnamed, &unnamed), 0);
	EXPECT_EQ(setting_find_by_name("filename"), &filename_setting);
	EXPECT_EQ(setting_find_by_name("nonesuch"), nullptr);
}

TEST_F(Settings, FetchFindsAPredefinedSettingThatAppliesWhenTheAskedOneDoesNot) {
	builtin_settings_init();
	// "platform" without its scope does not apply to the builtin block, but names the
	// predefined builtin setting, which does.
	setting plain = {"platform", nullptr, nullptr, 0, nullptr};
	EXPECT_EQ(fetch_text(nullptr, &plain), "efi");
	// The builtin block was registered by the call above and not by a `block`, so it has to be
	// removed here for the fixture's check of the root.
	settings_unregister(settings_find("builtin"));
}
