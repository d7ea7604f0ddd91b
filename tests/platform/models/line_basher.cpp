// Routes a basher's lines to a part's pins (see line_basher.h).
#include <map>
#include "tests/platform/models/line_basher.h"

namespace tarn::test {

// Connects C-style bit-basher callbacks, which receive only a bit_basher pointer, to the
// line_model object behind them. The constructor installs the operations and registers the pair in
// a map; each callback looks its line_basher up there, so a basher must be wired before its
// operations run.
line_model::~line_model() = default;

// Built on first use, so a line_basher with static storage can register whatever the
// initialization order of the source files.
static std::map<bit_basher*, line_basher*>& wired() {
	static std::map<bit_basher*, line_basher*> map;
	return map;
}

line_basher* line_basher::of(bit_basher* basher) { return wired().at(basher); }

static void line_open(bit_basher* basher) { line_basher::of(basher)->opens++; }
static void line_close(bit_basher* basher) { line_basher::of(basher)->closes++; }

static void line_write(bit_basher* basher, unsigned int line, unsigned long data) {
	line_basher* lines = line_basher::of(basher);
	if (lines->log_writes)
		lines->writes.emplace_back(line, data);
	lines->part->drive(line, data != 0);
}

// Answers as driver registers do: the line's bit, not a canonical 1.
static int line_read(bit_basher* basher, unsigned int line) {
	return line_basher::of(basher)->part->sense(line) ? 0x40 : 0;
}

const bit_basher_operations line_basher::operations = {
	.open = line_open,
	.close = line_close,
	.write = line_write,
	.read = line_read,
};

line_basher::line_basher(bit_basher* b, line_model* p) : basher(b), part(p) {
	basher->op = &operations;
	wired()[basher] = this;
}

line_basher::~line_basher() { wired().erase(basher); }

} // namespace tarn::test
