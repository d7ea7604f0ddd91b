#pragma once
// A data receiver for host tests: records every delivery (seeks as length-0 pieces with
// their absolute offset) and how the transfer closed; its window is set by the test.
#include <string>
#include <vector>
#include "core/errno.h"
#include "core/interface.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/xfer.h"

namespace tarn {

struct xfer_sink {
	refcount refcnt{};
	object_interface xfer{};
	size_t window = 4096;
	std::string data;
	std::vector<size_t> pieces;
	std::vector<int64_t> seeks;
	bool closed = false;
	int rc = 0;

	static size_t sink_window(xfer_sink* s) { return s->window; }
	static int sink_deliver(xfer_sink* s, io_buffer* iobuf, xfer_metadata* meta) {
		size_t len = iob_len(iobuf);
		if (meta && (meta->flags & XFER_FL_ABS_OFFSET) && len == 0)
			s->seeks.push_back(meta->offset);
		else {
			s->pieces.push_back(len);
			s->data.append(static_cast<char*>(iobuf->data), len);
		}
		free_iob(iobuf);
		return 0;
	}
	static void sink_close(xfer_sink* s, int rc) {
		s->closed = true;
		s->rc = rc;
		interface_restart(&s->xfer, rc);
	}
	xfer_sink();
	~xfer_sink() { interface_shutdown(&xfer, 0); }
};

inline const interface_operation xfer_sink_ops[] = {
	INTF_OP(xfer_window, xfer_sink, xfer_sink::sink_window),
	INTF_OP(xfer_deliver, xfer_sink, xfer_sink::sink_deliver),
	INTF_OP(interface_close, xfer_sink, xfer_sink::sink_close),
};
inline const interface_descriptor xfer_sink_desc = INTF_DESC(xfer_sink, xfer, xfer_sink_ops);
inline xfer_sink::xfer_sink() { intf_init(&xfer, &xfer_sink_desc, nullptr); }

} // namespace tarn
