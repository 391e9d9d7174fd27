// Stand-in for the AXI DMA library (see fake_streamdma.hpp). Built once with
// every entry point and once without streamdma_twoway_transfer.
#include "support/streamdma/fake_streamdma.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using selka::infrastructure::streamdma::c_array;
using selka::infrastructure::streamdma::c_streamdma_dev;
using selka::infrastructure::streamdma::c_streamdma_video_frame;

namespace {
// One process-wide state, device and channel array. Every successful init returns the same g_dev,
// and both channel getters return the same g_chans.
FakeStreamdmaState g_state{};
c_streamdma_dev g_dev{};
c_array g_chans{};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeStreamdmaState* fake_streamdma_state() { return &g_state; }
// Value-initialisation sets every field to zero, including result, fill and the two failure flags.
// g_dev and g_chans are left as they are.
__attribute__((visibility("default"))) void fake_streamdma_reset() { g_state = FakeStreamdmaState{}; }

__attribute__((visibility("default"))) c_streamdma_dev* streamdma_init() {
    ++g_state.init_calls;
    // With init_null set, the call is still counted and the device is not marked initialized.
    if (g_state.init_null) return nullptr;
    g_dev.initialized = true;
    return &g_dev;
}

__attribute__((visibility("default"))) void* streamdma_destroy(c_streamdma_dev* dev) {
    ++g_state.destroy_calls;
    g_state.destroyed = dev;
    return nullptr;
}

__attribute__((visibility("default"))) c_array* streamdma_get_dma_tx(c_streamdma_dev*) { return &g_chans; }
__attribute__((visibility("default"))) c_array* streamdma_get_dma_rx(c_streamdma_dev*) { return &g_chans; }

__attribute__((visibility("default"))) void** streamdma_malloc(c_streamdma_dev*, std::uint64_t size) {
    ++g_state.malloc_calls;
    g_state.malloc_size = size;
    // A requested failure still records the call count and size, but leaves last_malloc unchanged.
    if (g_state.malloc_null) return nullptr;
    // Filled with a marker, so that a write of bytes nobody set shows.
    void* block = std::malloc(size);
    // Only the first 1 MiB (1 << 20 bytes) is marked, so in a 4 MiB block the last 3 MiB keep
    // whatever malloc left there.
    if (block != nullptr) std::memset(block, 0xEE, std::min<std::uint64_t>(size, 1 << 20));
    g_state.last_malloc = block;
    return static_cast<void**>(block);
}

__attribute__((visibility("default"))) void** streamdma_free(c_streamdma_dev*, void* buffer, std::uint64_t size) {
    ++g_state.free_calls;
    g_state.freed = buffer;
    g_state.free_size = size;
    std::free(buffer);
    return nullptr;
}

__attribute__((visibility("default"))) int streamdma_oneway_transfer(c_streamdma_dev*, int channel, void* buffer,
                                                                     std::uint64_t length, bool wait) {
    ++g_state.transfer_calls;
    g_state.last_channel = channel;
    g_state.last_buffer = buffer;
    g_state.last_length = length;
    g_state.last_wait = wait;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    // Channel 1 is treated as a write: up to 16 bytes of its buffer are copied into head, with
    // zeros after a shorter length (5 bytes leave head[5..15] at zero). Any other channel is
    // treated as a read and its buffer is filled with fill, unless result is negative.
    if (channel == 1) {
        std::memset(g_state.head, 0, sizeof g_state.head);
        std::memcpy(g_state.head, bytes, std::min<std::uint64_t>(length, sizeof g_state.head));
    } else if (g_state.result >= 0) {
        std::memset(bytes, g_state.fill, length);
    }
    return g_state.result;
}

#if !defined(FAKE_STREAMDMA_WITHOUT_TWOWAY)
__attribute__((visibility("default"))) int streamdma_twoway_transfer(c_streamdma_dev*, int, void*, std::uint64_t,
                                                                     c_streamdma_video_frame*, int, void*,
                                                                     std::uint64_t, c_streamdma_video_frame*, bool) {
    // Always reports failure. Defining FAKE_STREAMDMA_WITHOUT_TWOWAY leaves this entry point out
    // of the build entirely.
    return -1;
}
#endif
}
