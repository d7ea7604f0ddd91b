// Throughput of SHA-256 and AES-128 (one block per call, as CCMP uses it), in MB/s.
// Run by hand: build/host/bench_crypto [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "crypto/aes.h"
#include "crypto/sha256.h"

namespace {

template <typename F> double megabytes_per_second(size_t bytes, F&& run) {
	auto start = std::chrono::steady_clock::now();
	run();
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	// Decimal megabytes: 64 MiB is 67,108,864 bytes, so a run of 0.5 s reports 134.2 MB/s.
	return static_cast<double>(bytes) / 1e6 / took.count();
}

} // namespace

int main(int argc, char** argv) {
	size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
	// strtoul gives 0 for text without a number, so that too falls back to 64.
	if (mb == 0 || mb > 4096)
		mb = 64;
	const size_t chunk = 64 * 1024;
	// One MiB holds 16 chunks, so the loops below cover exactly total bytes.
	const size_t total = mb * 1024 * 1024;
	std::vector<uint8_t> buf(chunk);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = static_cast<uint8_t>(i * 31 + 7);

	uint8_t digest[32];
	double sha = megabytes_per_second(total, [&] {
		tarn::digest_context ctx;
		tarn::sha256_algorithm.init(ctx);
		for (size_t done = 0; done < total; done += chunk)
			tarn::sha256_algorithm.update(ctx, buf.data(), chunk);
		tarn::sha256_algorithm.final(ctx, digest);
	});

	tarn::aes_context aes;
	static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	tarn::aes_algorithm.setkey(&aes, key, sizeof(key));
	double enc = megabytes_per_second(total, [&] {
		// Blocks are encrypted in place, so a later pass over the buffer works on the previous
		// pass's output.
		for (size_t done = 0; done < total; done += chunk)
			for (size_t off = 0; off < chunk; off += 16)
				tarn::aes_algorithm.encrypt(&aes, &buf[off], &buf[off], 16);
	});
	// Runs as many passes as encryption did, which returns the buffer to its contents before the
	// encryption.
	double dec = megabytes_per_second(total, [&] {
		for (size_t done = 0; done < total; done += chunk)
			for (size_t off = 0; off < chunk; off += 16)
				tarn::aes_algorithm.decrypt(&aes, &buf[off], &buf[off], 16);
	});

	// Printing two digest bytes uses the hash result, so its computation cannot be optimised away.
	std::printf("sha256:      %8.1f MB/s (%zu MiB, digest starts %02x%02x)\n", sha, mb, digest[0], digest[1]);
	std::printf("aes-128 enc: %8.1f MB/s\n", enc);
	std::printf("aes-128 dec: %8.1f MB/s\n", dec);
	return 0;
}
