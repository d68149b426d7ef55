#pragma once
// The sender towards the vision computer (device 10).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

extern std::atomic<int> vision_sock;
// Only ever tried, around each send on vision_sock.
extern pthread_mutex_t vision_mutex;

extern std::atomic<uint32_t> vision_tx_cnt;
extern std::atomic<uint32_t> vision_lock_fail_cnt;
extern std::atomic<uint32_t> vision_tx_fail_cnt;

int send_to_vision(const uint8_t *buf, size_t len, int retries);
