#pragma once
// A stand-in for the AXI DMA library, built as a shared library by the tests
// and the benchmarks: it records every call, and the caller sets its results.
#include <cstdint>

#include "infrastructure/streamdma.hpp"

extern "C" {

/// What the stand-in has seen and what it answers; reached through
/// fake_streamdma_state() in the loaded library.
struct FakeStreamdmaState {
    // Set by the caller.
    bool init_null;     ///< streamdma_init gives no device
    bool malloc_null;   ///< streamdma_malloc gives no buffer
    int result;         ///< result of every transfer
    std::uint8_t fill;  ///< byte a read writes into its buffer (unless the result is negative)

    // Recorded.
    int init_calls, destroy_calls, malloc_calls, free_calls, transfer_calls;
    selka::infrastructure::streamdma::c_streamdma_dev* destroyed;
    void* freed;
    std::uint64_t malloc_size, free_size;
    void* last_malloc;
    int last_channel;
    void* last_buffer;
    std::uint64_t last_length;
    bool last_wait;
    std::uint8_t head[16];  ///< first bytes of a write's buffer at the transfer
};

/// The state of the stand-in; fake_streamdma_reset() clears it.
FakeStreamdmaState* fake_streamdma_state();
void fake_streamdma_reset();
}
