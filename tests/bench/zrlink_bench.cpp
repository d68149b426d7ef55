/*
 * Benchmarks zrlink's two checksums over 16, 256 and 1007 bytes, reporting bytes per second, and
 * its frame extraction over one 1472-byte datagram of packed frames, built once outside the timed
 * loop and reporting frames per second.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "zrlink.h"

// Fixed pattern, so every run checksums the same bytes.
static std::vector<uint8_t> some_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 37 + 11);
    return v;
}

static void BM_crc16(benchmark::State &state)
{
    std::vector<uint8_t> data = some_bytes(static_cast<size_t>(state.range(0)));
    // DoNotOptimize keeps the result in use so the call cannot be optimised away.
    for (auto _ : state)
        benchmark::DoNotOptimize(zrlink_crc16(data.data(), static_cast<uint16_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc16)->Arg(16)->Arg(256)->Arg(1007);

static void BM_crc32(benchmark::State &state)
{
    std::vector<uint8_t> data = some_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(zrlink_crc32(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc32)->Arg(16)->Arg(256)->Arg(1007);

// A full 1472-byte datagram of back-to-back frames of the given total length
// (lengths that divide 1472, so the walk ends exactly on the last frame).
static void BM_extract_datagram(benchmark::State &state)
{
    const uint16_t frame_len = static_cast<uint16_t>(state.range(0));
    std::vector<uint8_t> datagram;
    // Example: 368-byte frames give 4 per datagram, 736 give 2, 32 give 46.
    while (datagram.size() + frame_len <= 1472) {
        std::array<uint8_t, ZRLINK_MAX_LEN> frame{};
        // The payload fills the frame after the header, and zrlink_pack is given its length.
        std::vector<uint8_t> payload = some_bytes(frame_len - ZRLINK_HEAD_LEN);
        std::copy(payload.begin(), payload.end(), frame.begin() + ZRLINK_HEAD_LEN);
        zrlink_pack(frame.data(), static_cast<uint16_t>(payload.size()), 0, 1, 2, 7);
        datagram.insert(datagram.end(), frame.begin(), frame.begin() + frame_len);
    }
    int64_t frames = 0;
    for (auto _ : state) {
        const uint8_t *p = datagram.data();
        uint16_t remain = static_cast<uint16_t>(datagram.size());
        while (remain > 0) {
            std::array<uint8_t, ZRLINK_MAX_LEN> out;
            uint16_t consumed = 0;
            // The walk advances by what extract reports consumed whether or not a frame came out;
            // only successes are counted.
            if (zrlink_extract(p, remain, out.data(), &consumed) == 0)
                frames++;
            p += consumed;
            remain = static_cast<uint16_t>(remain - consumed);
        }
    }
    // kIsRate divides the count by the elapsed time, turning the total into frames per second.
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(datagram.size()));
}
BENCHMARK(BM_extract_datagram)->Arg(32)->Arg(64)->Arg(368)->Arg(736);
