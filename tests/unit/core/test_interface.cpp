#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/interface.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/refcnt.h"

using namespace tarn;

// ---- reference counts -----------------------------------------------------------------

namespace {
struct counted {
	refcount refcnt;
	int frees;
};
void counted_free(refcount* r) { container_of(r, counted, refcnt)->frees++; }
} // namespace

TEST(Refcount, LastPutFrees) {
	counted c{};
	c.refcnt.free = counted_free;
	ref_put(&c.refcnt); // a zero-filled counter is the creator's one reference
	EXPECT_EQ(c.frees, 1);

	counted d{};
	d.refcnt.free = counted_free;
	ref_get(&d.refcnt);
	ref_put(&d.refcnt);
	EXPECT_EQ(d.frees, 0);
	ref_put(&d.refcnt);
	EXPECT_EQ(d.frees, 1);

	ref_get(nullptr);
	ref_put(nullptr);

	// Without a routine, the heap block that starts at the counter goes.
	size_t used = heap_statistics.used_bytes;
	auto* h = static_cast<counted*>(zalloc(sizeof(counted)));
	ASSERT_TRUE(h);
	ref_get(&h->refcnt);
	ref_put(&h->refcnt);
	EXPECT_GT(heap_statistics.used_bytes, used);
	ref_put(&h->refcnt);
	EXPECT_EQ(heap_statistics.used_bytes, used);

	counted s{};
	s.refcnt.free = ref_no_free;
	ref_put(&s.refcnt);
}

// ---- lists ----------------------------------------------------------------------------

namespace {
struct item {
	int v;
	list_head list;
};
std::string contents(list_head* head) {
	std::string s;
	list_for_each_entry(i, head, item, list)
		s += char('0' + i->v);
	// The backward links agree with the forward ones.
	std::string back;
	for (list_head* p = head->prev; p != head; p = p->prev)
		back.insert(back.begin(), char('0' + list_entry(p, item, list)->v));
	EXPECT_EQ(s, back);
	return s;
}
} // namespace

TEST(List, InsertCutSpliceAndDelete) {
	item it[6];
	list_head head = LIST_HEAD_INIT(head);
	for (int i = 0; i < 6; i++)
		it[i].v = i;
	list_insert_before(&it[1].list, &head); // at the end
	list_insert_before(&it[2].list, &head);
	list_insert_after(&it[0].list, &head); // at the front
	list_insert_after(&it[3].list, &it[2].list);
	EXPECT_EQ(contents(&head), "0123");

	list_head cut;
	INIT_LIST_HEAD(&cut);
	list_cut_position(&cut, &head, &head); // the head itself: nothing
	EXPECT_EQ(contents(&head), "0123");
	EXPECT_TRUE(list_empty(&cut));
	list_cut_position(&cut, &head, &it[1].list);
	EXPECT_EQ(contents(&cut), "01");
	EXPECT_EQ(contents(&head), "23");

	list_head more = LIST_HEAD_INIT(more);
	list_add_tail(&it[4].list, &more);
	list_add_tail(&it[5].list, &more);
	list_cut_position(&cut, &more, &it[5].list); // overwrites, does not join
	EXPECT_EQ(contents(&cut), "45");
	EXPECT_TRUE(list_empty(&more));

	list_splice_before_and_reinit(&cut, &head);
	EXPECT_EQ(contents(&head), "2345");
	EXPECT_TRUE(list_empty(&cut));
	list_splice_before_and_reinit(&cut, &head); // empty: only reinitialised
	EXPECT_EQ(contents(&head), "2345");

	list_for_each_entry_safe(i, &head, item, list) {
		if (i->v % 2)
			list_del_init(&i->list);
	}
	EXPECT_EQ(contents(&head), "24");
	EXPECT_TRUE(list_empty(&it[3].list)); // self-linked, so its state can be tested
}

// ---- object interfaces ----------------------------------------------------------------

namespace {

// A generic operation with a result and a default, and one without (for poking).
int test_query(object_interface* intf, int value);
void test_poke(object_interface* intf) { interface_poke<&test_poke>(intf); }
constexpr int QUERY_DEFAULT = -1000;

int test_query(object_interface* intf, int value) {
	object_interface* dest;
	auto op = intf_dest_op<&test_query>(intf, &dest);
	int rc = op ? op(interface_object(dest), value) : QUERY_DEFAULT;
	interface_put(dest);
	return rc;
}

struct node;
std::vector<std::string> events;

struct node {
	refcount refcnt;
	const char* name;
	object_interface intf;
	object_interface other; // second interface (filters pass between the two)
	int freed;
	int closes;
	int last_rc;
	node* call_on_close; // sends a query through this node's `intf` from the close handler
	int query_from_close;
};

void node_free(refcount* r) { container_of(r, node, refcnt)->freed++; }

int node_query(node* n, int value) {
	events.push_back(std::string(n->name) + " query");
	return value + 1;
}
void node_close(node* n, int rc) {
	events.push_back(std::string(n->name) + " close");
	n->closes++;
	n->last_rc = rc;
	if (n->call_on_close)
		n->query_from_close = test_query(&n->call_on_close->intf, 1);
	interface_shutdown(&n->intf, rc);
}
void node_poke(node* n) { events.push_back(std::string(n->name) + " poke"); }

interface_operation full_ops[] = {
	INTF_OP(test_query, node, node_query),
	INTF_OP(interface_close, node, node_close),
	INTF_OP(test_poke, node, node_poke),
};
const interface_descriptor full_desc = INTF_DESC(node, intf, full_ops);
interface_operation query_only_ops[] = {INTF_OP(test_query, node, node_query)};
const interface_descriptor query_only_desc = INTF_DESC(node, intf, query_only_ops);
// A filter answers nothing itself: each of its interfaces passes on to the other.
const interface_descriptor filter_in_desc = INTF_DESC_PURE_PASSTHRU(node, intf, other);
const interface_descriptor filter_out_desc = INTF_DESC_PURE_PASSTHRU(node, other, intf);

void make(node& n, const char* name, const interface_descriptor* desc,
	  const interface_descriptor* other_desc = &null_descriptor) {
	n = node{};
	n.name = name;
	ref_init(&n.refcnt, node_free);
	intf_init(&n.intf, desc, &n.refcnt);
	intf_init(&n.other, other_desc, &n.refcnt);
}

class Interface : public testing::Test {
protected:
	void SetUp() override { events.clear(); }
};

} // namespace

TEST_F(Interface, OperationsReachThePeersHandlerOrTakeTheirDefault) {
	node a, b;
	make(a, "a", &full_desc);
	make(b, "b", &full_desc);
	EXPECT_EQ(a.intf.dest, &null_interface);
	// Unplugged: the null interface answers close (harmlessly) and nothing else.
	EXPECT_EQ(test_query(&a.intf, 1), QUERY_DEFAULT);
	test_poke(&a.intf);
	interface_close(&a.intf, -5);
	EXPECT_TRUE(events.empty());

	interface_plug_plug(&a.intf, &b.intf);
	EXPECT_EQ(a.refcnt.count, 1); // held by b's interface
	EXPECT_EQ(b.refcnt.count, 1);
	EXPECT_EQ(test_query(&a.intf, 41), 42);
	test_poke(&b.intf);
	EXPECT_EQ(events, (std::vector<std::string>{"b query", "a poke"}));
	EXPECT_EQ(b.refcnt.count, 1); // the call's reference is given back

	// A nullified interface no longer answers: calls from its peer take defaults.
	interface_nullify(&b.intf);
	EXPECT_EQ(test_query(&a.intf, 1), QUERY_DEFAULT);
	EXPECT_EQ(b.intf.dest, &a.intf);
	b.intf.desc = b.intf.init_desc;

	interface_unplug(&a.intf);
	interface_unplug(&b.intf);
	EXPECT_EQ(a.refcnt.count, 0);
	EXPECT_EQ(b.refcnt.count, 0);
	EXPECT_EQ(a.freed + b.freed, 0);
}

TEST_F(Interface, PassThroughIsFollowedAcrossSeveralObjects) {
	node a, f1, f2, b;
	make(a, "a", &full_desc);
	make(f1, "f1", &filter_in_desc, &filter_out_desc);
	make(f2, "f2", &filter_in_desc, &filter_out_desc);
	make(b, "b", &query_only_desc);
	interface_plug_plug(&a.intf, &f1.intf);
	interface_plug_plug(&f1.other, &f2.intf);
	interface_plug_plug(&f2.other, &b.intf);
	EXPECT_EQ(test_query(&a.intf, 1), 2);
	EXPECT_EQ(events, std::vector<std::string>{"b query"});
	// And back the other way: b's poke goes through both filters to a.
	test_poke(&b.intf);
	EXPECT_EQ(events.back(), "a poke");
	// With no handler anywhere the last destination's default applies.
	interface_unplug(&f2.other);
	EXPECT_EQ(test_query(&a.intf, 1), QUERY_DEFAULT);
	EXPECT_EQ(f1.refcnt.count, 2);
	EXPECT_EQ(f2.refcnt.count, 2); // f1 and b still point at it
	EXPECT_EQ(b.refcnt.count, 0);
	interfaces_shutdown(0, &a.intf, &f1.intf, &f1.other, &f2.intf, &b.intf, nullptr);
	for (node* n : {&a, &f1, &f2, &b})
		EXPECT_EQ(n->refcnt.count, 0) << n->name;
}

TEST_F(Interface, ShutdownClosesThePeerOnceAndUnplugsBothEnds) {
	node a, b;
	make(a, "a", &full_desc);
	make(b, "b", &full_desc);
	interface_plug_plug(&a.intf, &b.intf);
	interface_shutdown(&a.intf, -7);
	EXPECT_EQ(b.closes, 1);
	EXPECT_EQ(b.last_rc, -7);
	EXPECT_EQ(a.closes, 0); // never reaches back into the object that started it
	EXPECT_EQ(a.intf.dest, &null_interface);
	EXPECT_EQ(a.intf.desc, &null_descriptor);
	EXPECT_EQ(b.intf.dest, &null_interface);
	EXPECT_EQ(a.refcnt.count, 0); // b no longer holds a
	EXPECT_EQ(b.refcnt.count, 0);
	EXPECT_EQ(a.freed + b.freed, 0);
}

TEST_F(Interface, CloseDefaultRestartsAPeerWithoutHandler) {
	node a, b;
	make(a, "a", &full_desc);
	make(b, "b", &query_only_desc);
	interface_plug_plug(&a.intf, &b.intf);
	interface_close(&a.intf, -3);
	EXPECT_EQ(b.intf.dest, &null_interface);
	EXPECT_EQ(b.intf.desc, &query_only_desc); // restarted: answering again
	// b's restart sent a close to a, which a handled and shut its side down.
	EXPECT_EQ(a.closes, 1);
	EXPECT_EQ(a.last_rc, -3);
	EXPECT_EQ(a.intf.dest, &null_interface);
	EXPECT_EQ(a.refcnt.count, 0);
	EXPECT_EQ(b.refcnt.count, 0);

	// interface_restart: unplugged, yet answering through the initial descriptor.
	interface_plug_plug(&a.intf, &b.intf);
	a.intf.desc = a.intf.init_desc;
	interface_restart(&b.intf, 0);
	EXPECT_EQ(b.intf.dest, &null_interface);
	EXPECT_EQ(b.intf.desc, &query_only_desc);
	EXPECT_EQ(a.closes, 2);
	interface_plug_plug(&a.intf, &b.intf);
	EXPECT_EQ(test_query(&a.intf, 9), 10);
	interfaces_restart(0, &a.intf, nullptr);
	EXPECT_EQ(a.intf.desc, &full_desc);
	EXPECT_EQ(a.refcnt.count, 0);
	EXPECT_EQ(b.refcnt.count, 0);
}

TEST_F(Interface, ShuttingSeveralDownNullifiesAllBeforeAnyClose) {
	// x has two connections; the peer of the first queries x through the second while
	// it closes, and must find only the default.
	node x, p, q;
	make(x, "x", &full_desc);
	make(p, "p", &full_desc);
	make(q, "q", &full_desc);
	static const interface_descriptor x_other_desc = INTF_DESC(node, other, full_ops);
	x.other.desc = x.other.init_desc = &x_other_desc;
	interface_plug_plug(&x.intf, &p.intf);
	interface_plug_plug(&x.other, &q.intf);
	p.call_on_close = &q;
	interfaces_shutdown(-1, &x.intf, &x.other, nullptr);
	EXPECT_EQ(p.query_from_close, QUERY_DEFAULT);
	EXPECT_EQ(p.closes, 1);
	EXPECT_EQ(q.closes, 1);
	for (node* n : {&x, &p, &q})
		EXPECT_EQ(n->refcnt.count, 0) << n->name;

	// One at a time, the second connection still answers while the first closes.
	interface_plug_plug(&x.intf, &p.intf);
	interface_plug_plug(&x.other, &q.intf);
	x.intf.desc = x.intf.init_desc;
	x.other.desc = x.other.init_desc;
	p.intf.desc = p.intf.init_desc;
	q.intf.desc = q.intf.init_desc;
	interface_shutdown(&x.intf, -1);
	EXPECT_EQ(p.query_from_close, 2);
	interface_shutdown(&x.other, -1);
	for (node* n : {&x, &p, &q})
		EXPECT_EQ(n->refcnt.count, 0) << n->name;
}

namespace {
void self_dropping_close(node* n, int rc) {
	node_close(n, rc);
	ref_put(&n->refcnt);
	EXPECT_EQ(n->freed, 0);
}
} // namespace

TEST_F(Interface, ReceiverOutlivesItsOwnHandler) {
	// A close handler that drops the last other reference to its own object: the
	// dispatch's reference keeps it until the handler returns.
	static interface_operation ops[] = {INTF_OP(interface_close, node, self_dropping_close)};
	static const interface_descriptor desc = INTF_DESC(node, intf, ops);
	node a, b;
	make(a, "a", &full_desc);
	make(b, "b", &desc);
	interface_plug_plug(&a.intf, &b.intf);
	interface_shutdown(&a.intf, 0);
	EXPECT_EQ(b.freed, 1);
}
