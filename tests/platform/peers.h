#pragma once
// Programs and packages that others wrote and some tests use as peers: tshark, the
// scripted access point's scapy and cryptography, opensm, smpquery and saquery with the
// simulator's umad2sim library, the FAT tools. A test that finds one missing skips with the message
// "peer missing: NAME" (TARN_NEED_PEER below), the one form tools/test.sh recognises: it
// fails a run in which such a test skipped unless TARN_PEERS_OPTIONAL=1 says peers may be
// missing. Host-only.
//
// A peer is looked up by its file name in the folders of $TARN_PEER_PATH (separated by
// colons) or, where that is unset, in PEER_PATH_DEFAULT: Debian's folders for what
// tools/setup.sh installs. Pointing TARN_PEER_PATH at an empty folder hides every peer.
// Run a peer by the path found, so that the lookup and the run agree.
#include <initializer_list>
#include <string>

namespace tarn::test {

constexpr const char* PEER_PATH_DEFAULT =
	"/usr/bin:/usr/sbin:/usr/lib/python3/dist-packages:/usr/lib/x86_64-linux-gnu/umad2sim";
constexpr const char* PEER_MISSING = "peer missing: ";

// The peer's full path, or "" when it is not found.
std::string peer_path(const char* name);
// The first of `names` not found, or nullptr when every one is.
const char* missing_peer(std::initializer_list<const char*> names);

} // namespace tarn::test

// Skips the running test (from its body, SetUp or a void helper) unless every peer named
// is found: TARN_NEED_PEER("tshark"); TARN_NEED_PEER("opensm", "saquery").
#define TARN_NEED_PEER(...)                                                                                            \
	if (const char* tarn_missing_peer_ = ::tarn::test::missing_peer({__VA_ARGS__}); !tarn_missing_peer_) {         \
	} else                                                                                                         \
		GTEST_SKIP() << ::tarn::test::PEER_MISSING << tarn_missing_peer_
